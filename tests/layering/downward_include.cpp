// Built only by the layering test, as a file of the storage area: the
// platform lies below the storage, so this include compiles (and shows that
// the other probe fails for its include alone).
#include "platform/fs.h"
