// The resources come from res/terminal.rc, linked into the program.
#include "main_resources.h"

namespace zyvarn {

void RegisterMainResources() {}

}  // namespace zyvarn
