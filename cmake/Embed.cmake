# Generates an assembler file that .incbin's every embedded file and an index of them.
# The generator runs on every build but rewrites its outputs only when a file list or content changed.
set(PEXA_EMBED_DIR ${CMAKE_BINARY_DIR}/embed)
set(PEXA_EMBED_SOURCES ${PEXA_EMBED_DIR}/embedded_data.S ${PEXA_EMBED_DIR}/embedded_index.cpp)
add_custom_target(pexa_embed
  COMMAND ${CMAKE_COMMAND}
          -DOUT_DIR=${PEXA_EMBED_DIR}
          -DWEB_DIR=${PEXA_WEB_OUT}
          -DFONT_FILE=${PEXA_FONT_FILE}
          -DLOGO_FILE=${CMAKE_SOURCE_DIR}/images/receipt-logo.png
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_generate.cmake
  BYPRODUCTS ${PEXA_EMBED_SOURCES}
  DEPENDS pexa_web
  COMMENT "Indexing embedded files"
  VERBATIM)
add_dependencies(pexa_embed pexa_web)
