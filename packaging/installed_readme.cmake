# Copies the front page for the documentation folder, where its links to the source tree would
# lead nowhere: a link to a page installed beside it names the page as installed, and a link to
# a page the package does not carry becomes its text and the page's path in the source release.
# SPDX-License-Identifier: MIT
# cmake -DIN=README.md -DOUT=README.md -DINSTALLED="docs/protocol.md=protocol.md.gz;..." -P installed_readme.cmake
cmake_minimum_required(VERSION 3.25)
foreach(pair IN LISTS INSTALLED)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  set("installed_${from}" "${to}")
endforeach()

file(READ "${IN}" rest)
set(page "")
# [text](target) or [text](target#heading), with a relative target (no scheme such as https:).
set(link "\\[([^]]*)\\]\\(([^):#]+)(#[^)]*)?\\)")
while(rest MATCHES "${link}")
  set(whole "${CMAKE_MATCH_0}")
  set(text "${CMAKE_MATCH_1}")
  set(target "${CMAKE_MATCH_2}")
  set(heading "${CMAKE_MATCH_3}")
  string(FIND "${rest}" "${whole}" at)
  string(SUBSTRING "${rest}" 0 ${at} before)
  string(LENGTH "${whole}" length)
  math(EXPR after "${at} + ${length}")
  string(SUBSTRING "${rest}" ${after} -1 rest)
  if(DEFINED "installed_${target}")
    set(whole "[${text}](${installed_${target}}${heading})")
  elseif(text STREQUAL target)
    set(whole "${text} (in the source release)")
  else()
    set(whole "${text} (${target} in the source release)")
  endif()
  string(APPEND page "${before}${whole}")
endwhile()
string(APPEND page "${rest}")
file(WRITE "${OUT}" "${page}")
