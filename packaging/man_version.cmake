# Copies a manual page with the project's version put into its title line's footer, so that the
# version is set in one place only: ".TH NAME 1 DATE "parlet"" becomes "parlet VERSION".
# SPDX-License-Identifier: MIT
# cmake -DIN=man/parlet.1 -DOUT=parlet.1 -DVERSION=0.1.0 -P man_version.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${IN}" page)
string(REGEX MATCH "\n\\.TH [^\n]* \"parlet\" " title "${page}")
if(title STREQUAL "")
  message(FATAL_ERROR "man_version: ${IN} has no .TH line whose footer is \"parlet\"")
endif()
string(REPLACE "\"parlet\" " "\"parlet ${VERSION}\" " versioned "${title}")
string(REPLACE "${title}" "${versioned}" page "${page}")
file(WRITE "${OUT}" "${page}")
