# The embedded page: resources/page plus the generated binary assets (orb
# images, room scenes, window icon), compressed into one generated source.
set(QV_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(QV_GEN_ASSETS ${QV_GEN_DIR}/assets)
file(GLOB_RECURSE QV_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/page/*)

set(QV_GENERATED_ASSET_FILES
  ${QV_GEN_ASSETS}/orb/AI_Orb3.png
  ${QV_GEN_ASSETS}/orb/AI_Orb3_purple.png
  ${QV_GEN_ASSETS}/orb/AI_Orb3_teal.png
  ${QV_GEN_ASSETS}/orb/AI_Orb3_amber.png
  ${QV_GEN_ASSETS}/icon.png
  ${QV_GEN_ASSETS}/worlds/mountain-lake-executive-office/mountain-lake-executive-office.spz
  ${QV_GEN_ASSETS}/worlds/ocean-command-room/ocean-command-room.spz)

add_custom_command(
  OUTPUT ${QV_GENERATED_ASSET_FILES}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/make-assets.py ${QV_GEN_ASSETS}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-assets.py
  COMMENT "Generating orb images, room scenes and the window icon")

# Third-party files of the page, from resources/page-deps (scripts/bundle-deps.sh
# installs them), each under the page path it is loaded from.
set(QV_PAGE_DEPS ${CMAKE_SOURCE_DIR}/resources/page-deps/node_modules)
set(QV_VENDOR_MAP
  vendor/xterm/xterm.mjs=${QV_PAGE_DEPS}/@xterm/xterm/lib/xterm.mjs
  vendor/xterm/xterm.css=${QV_PAGE_DEPS}/@xterm/xterm/css/xterm.css
  vendor/xterm/addon-fit.mjs=${QV_PAGE_DEPS}/@xterm/addon-fit/lib/addon-fit.mjs
  vendor/uplot/uPlot.esm.js=${QV_PAGE_DEPS}/uplot/dist/uPlot.esm.js
  vendor/uplot/uPlot.min.css=${QV_PAGE_DEPS}/uplot/dist/uPlot.min.css)
set(QV_VENDOR_FILES)
foreach(entry IN LISTS QV_VENDOR_MAP)
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: run scripts/bundle-deps.sh")
  endif()
  list(APPEND QV_VENDOR_FILES "${file}")
endforeach()

add_custom_command(
  OUTPUT ${QV_GEN_DIR}/embedded_assets.cpp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed-assets.py
          ${QV_GEN_DIR}/embedded_assets.cpp ${CMAKE_SOURCE_DIR}/resources/page ${QV_GEN_ASSETS} ${QV_VENDOR_MAP}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/embed-assets.py ${QV_PAGE_FILES} ${QV_GENERATED_ASSET_FILES}
          ${QV_VENDOR_FILES}
  COMMENT "Embedding the page assets")

set(QV_RESOURCE_SOURCES ${QV_GEN_DIR}/embedded_assets.cpp)
