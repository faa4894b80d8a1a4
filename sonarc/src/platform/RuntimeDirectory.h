#pragma once

#include <string>

/// The device's per-boot scratch folder, "/tmp/sonarc" (a device path: the
/// device puts its root folder in front). Not to be read during static
/// initialisation of another file.
extern const std::string RUNTIME_DIRECTORY;
