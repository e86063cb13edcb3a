// Compiled with the services layer's include roots by the build.layering test, which expects it
// not to build: services must not see the routes layer.
#include "routes/services.h"
