# SPDX-License-Identifier: BSD-2-Clause
# The systemd units, written for the install directories this build was
# configured with (CMAKE_INSTALL_PREFIX), and installed where systemd looks
# for them under the prefix: /usr/local/lib/systemd/system by default.
set(SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH
    "where the systemd units are installed, relative to the prefix or absolute")
# The account ownerd gives root up for; a package brings its own.
set(OWNERD_USER "nobody" CACHE STRING "the account ownerd's units run it as")

file(GLOB unit_templates CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/systemd/*.in)
foreach(template ${unit_templates})
  get_filename_component(unit ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" unit ${unit})
  configure_file(${template} ${CMAKE_BINARY_DIR}/deploy/systemd/${unit} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/deploy/systemd/${unit} DESTINATION ${SYSTEMD_UNITDIR})
endforeach()
