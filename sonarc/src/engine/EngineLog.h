#pragma once

#include <Poco/Logger.h>

// Poco's own debug and trace macros compile to nothing outside debug builds;
// these keep the lines, whose level can be raised at run time. The text is
// built only when the level is enabled.
#define engine_debug(logger, text)                          \
    do {                                                    \
        if ((logger).debug()) {                             \
            (logger).debug((text), __FILE__, __LINE__);     \
        }                                                   \
    } while (false)

#define engine_trace(logger, text)                          \
    do {                                                    \
        if ((logger).trace()) {                             \
            (logger).trace((text), __FILE__, __LINE__);     \
        }                                                   \
    } while (false)
