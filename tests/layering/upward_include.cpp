// Built only by the layering test, as a file of the storage area: the
// commands lie above the storage, so this include must not compile.
#include "commands/table.h"
