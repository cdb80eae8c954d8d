// SPDX-License-Identifier: BSD-2-Clause
// Module parameters as the module declared them, with the values it was
// built with, so that each load starts from those.
#pragma once

#include <string>
#include <vector>

namespace ksim {

struct module_param {
  std::string name;
  int* value;
  int built_with;
};

// Filled before main by the module's MODULE_PARM declarations.
inline std::vector<module_param>& module_params() {
  static std::vector<module_param> params;
  return params;
}

}  // namespace ksim
