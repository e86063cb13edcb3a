#pragma once

// Layout of the generated index of embedded files (see cmake/embed_generate.cmake).
namespace pexa::embedded_detail {
struct Entry {
  const char* name;
  const char* begin;
  const char* end;
};
extern const Entry kEntries[];  // sorted by name
extern const unsigned long kEntryCount;
}  // namespace pexa::embedded_detail
