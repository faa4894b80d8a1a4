#pragma once

#include "ReturnCode.h"

#include <Poco/Dynamic/Var.h>

#include <string>

class Device;

/// One device setting by its key: a UCI option path or "serverTime".
namespace ParameterApi {

/// Applies `value` to `key`: OK, E_BADVAL for a number out of range (nothing
/// changed), E_UNSUPPORTED for a key it does not know, E_IO when the setting
/// is in force but could not be stored, or the clock could not be set,
/// E_TIMEOUT when the service script it runs was killed at its time-out (the
/// option is then put back to its previous value, so a retry runs it again,
/// unless something else changed it meanwhile).
/// The web interface and time zone keys wait for their service script.
/// Throws the JSON library's exception for a value that does not convert to
/// the key's type; nothing is changed then.
vela::ReturnCode setParameter(Device& device, const std::string& key, const Poco::Dynamic::Var& value);

} // namespace ParameterApi
