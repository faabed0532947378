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

add_custom_command(
  OUTPUT ${QV_GEN_DIR}/embedded_assets.cpp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed-assets.py
          ${QV_GEN_DIR}/embedded_assets.cpp ${CMAKE_SOURCE_DIR}/resources/page ${QV_GEN_ASSETS}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/embed-assets.py ${QV_PAGE_FILES} ${QV_GENERATED_ASSET_FILES}
  COMMENT "Embedding the page assets")

set(QV_RESOURCE_SOURCES ${QV_GEN_DIR}/embedded_assets.cpp)
