// The module's configuration file: a JSON object whose keys are the identity keys of the
// module itself, plus "bus", an array of objects with the identity keys of each bus device.
// The upgrade settings are keys too ("block-size": 64, "upgrade-uei": true, ...).
//   {"serial": "D272031D", "model": 4, "name": "router",
//    "bus": [{"address": 6, "serial": "2181F0EE", "version": "2.15.0", "name": "left"},
//            {"address": 174, "serial": "2181F0F0", "serial-error": 6}]}
// Values may be written as JSON numbers or strings (serial numbers and fingerprint words are
// hexadecimal either way); a fingerprint may also be an array of four words.
#ifndef VM_CONFIG_H
#define VM_CONFIG_H

#include "options.h"

#include <string>

namespace vm {

// Reads the file into options (its keys override what was set before). False with a message
// in *error when the file cannot be read or holds something the module does not know.
bool loadConfigFile(const std::string& path, Options& options, std::string* error);

} // namespace vm

#endif
