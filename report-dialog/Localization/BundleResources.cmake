# duvaz_bundle_resources(<target> NAME <Bundle name> FOLDERS <folders>... [FILES <files>...])
#
# Copies into <Bundle name>.app/Contents/Resources (see duvaz_bundle) the contents of each folder
# (its ".lproj" folders, layouts, images) and each single file, again whenever one of them changes,
# before <target> is built.
set(DUVAZ_WARNING_ICON "${CMAKE_CURRENT_LIST_DIR}/Resources/Warning.icns" CACHE INTERNAL
    "The report applications' warning icon")

function(duvaz_bundle_resources target)
  cmake_parse_arguments(RES "" "NAME" "FOLDERS;FILES" ${ARGN})
  if(NOT RES_NAME)
    message(FATAL_ERROR "duvaz_bundle_resources(${target}): NAME is required")
  endif()
  set(destination "${CMAKE_BINARY_DIR}/${RES_NAME}.app/Contents/Resources")
  set(inputs ${RES_FILES})
  set(commands)
  foreach(folder ${RES_FOLDERS})
    file(GLOB_RECURSE folder_files CONFIGURE_DEPENDS "${folder}/*")
    list(APPEND inputs ${folder_files})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory "${folder}" "${destination}")
  endforeach()
  if(RES_FILES)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy ${RES_FILES} "${destination}")
  endif()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${destination}"
    ${commands}
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${inputs}
    COMMENT "Resources of ${RES_NAME}.app")
  add_custom_target(${target}_resources DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_resources)
endfunction()
