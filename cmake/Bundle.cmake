# duvaz_bundle(<target> NAME <Name> VERSION <x.y.z> BUILD <n>)
#
# Lays a program out as an application bundle: the executable goes to
# ${CMAKE_BINARY_DIR}/<Name>.app/Contents/MacOS/<Name>, and <Name>.app/Contents/Info.plist (XML form)
# names it with CFBundleExecutable, CFBundleIdentifier com.zentrova.<name in lower case, blanks left out>,
# CFBundleShortVersionString <x.y.z>, CFBundleVersion <n> and ZentrovaFileVersion <x.y.z.n>, the
# four-part version the program reads of itself (the build number is its last part). The running
# program finds its bundle from its own executable's path.
function(duvaz_bundle target)
  cmake_parse_arguments(BUNDLE "" "NAME;VERSION;BUILD" "" ${ARGN})
  foreach(required NAME VERSION BUILD)
    if(NOT DEFINED BUNDLE_${required} OR "${BUNDLE_${required}}" STREQUAL "")
      message(FATAL_ERROR "duvaz_bundle(${target}): ${required} is required")
    endif()
  endforeach()
  if(NOT BUNDLE_NAME MATCHES "^[A-Za-z0-9._-]+( [A-Za-z0-9._-]+)*$")
    message(FATAL_ERROR "duvaz_bundle(${target}): NAME '${BUNDLE_NAME}' must be a plain file name (single blanks between words)")
  endif()
  if(NOT BUNDLE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$" OR NOT BUNDLE_BUILD MATCHES "^[0-9]+$")
    message(FATAL_ERROR "duvaz_bundle(${target}): VERSION must be x.y.z and BUILD a number")
  endif()

  set(contents "${CMAKE_BINARY_DIR}/${BUNDLE_NAME}.app/Contents")
  string(TOLOWER "${BUNDLE_NAME}" identifier_name)
  string(REPLACE " " "" identifier_name "${identifier_name}")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${BUNDLE_NAME}"
    RUNTIME_OUTPUT_DIRECTORY "${contents}/MacOS")
  # Multi-configuration generators would otherwise add a folder per configuration.
  foreach(config ${CMAKE_CONFIGURATION_TYPES})
    string(TOUPPER "${config}" config_upper)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY_${config_upper} "${contents}/MacOS")
  endforeach()
  file(MAKE_DIRECTORY "${contents}/Resources")
  file(WRITE "${contents}/Info.plist"
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>${BUNDLE_NAME}</string>
\t<key>CFBundleIdentifier</key>
\t<string>com.zentrova.${identifier_name}</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${BUNDLE_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${BUNDLE_BUILD}</string>
\t<key>ZentrovaFileVersion</key>
\t<string>${BUNDLE_VERSION}.${BUNDLE_BUILD}</string>
</dict>
</plist>
")
endfunction()
