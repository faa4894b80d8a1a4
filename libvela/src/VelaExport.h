#pragma once

// The library is built with hidden visibility: only what carries VELA_API is
// exported from libvela.so. Classes marked VELA_API export their members, vtable
// and typeinfo (so exceptions are caught and dynamic_cast works across the
// library boundary). A class nested in an exported class inherits its
// visibility, so nested implementation classes are marked VELA_LOCAL.
#define VELA_API [[gnu::visibility("default")]]
#define VELA_LOCAL [[gnu::visibility("hidden")]]
