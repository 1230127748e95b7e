# Installing a library for hosts outside the tree (`cmake --install <build> --prefix <dir>`).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# reader_install_library(<target> PACKAGE <Name> DESCRIPTION <text> HEADERS <files...>)
# installs, for package Krelvo and target krelvo:
#   the library: lib/libkrelvo.so.4.34.0, its SONAME link libkrelvo.so.4 and the development
#     link libkrelvo.so; on Windows bin/Krelvo.dll, lib/Krelvo.dll.a and lib/Krelvo.def;
#   HEADERS under include/krelvo (the folder named after the target), included as "krelvo/x.h";
#   lib/pkgconfig/krelvo.pc;
#   lib/cmake/Krelvo/: find_package(Krelvo) gives the imported target Krelvo::krelvo.
# The library and its SONAME link are component Runtime, the rest Development.
function(reader_install_library target)
  cmake_parse_arguments(I "" "PACKAGE;DESCRIPTION" "HEADERS" ${ARGN})
  get_target_property(_version ${target} READER_VERSION)
  get_target_property(_link_name ${target} OUTPUT_NAME)
  set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${I_PACKAGE})

  install(TARGETS ${target} EXPORT ${I_PACKAGE}Targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${I_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${target} COMPONENT Development)
  if(WIN32)
    get_target_property(_def ${target} READER_DEF_FILE)
    install(FILES ${_def} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  endif()

  install(EXPORT ${I_PACKAGE}Targets NAMESPACE ${I_PACKAGE}:: DESTINATION ${_cmake_dir}
    COMPONENT Development)
  set(READER_PACKAGE ${I_PACKAGE})
  set(READER_PACKAGE_TARGET ${target})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${I_PACKAGE}Config.cmake INSTALL_DESTINATION ${_cmake_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${I_PACKAGE}ConfigVersion.cmake
    VERSION ${_version} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${I_PACKAGE}Config.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/${I_PACKAGE}ConfigVersion.cmake
    DESTINATION ${_cmake_dir} COMPONENT Development)

  # The .pc file finds the prefix from its own place, so it stays right under
  # `cmake --install --prefix` and DESTDIR alike (absolute install folders stay as given).
  set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE ${_pc_dir})
    set(READER_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  else()
    # One ".." per folder of the .pc file's place below the prefix.
    string(REGEX MATCHALL "[^/]+" _parts "${_pc_dir}")
    set(_up "")
    foreach(_part IN LISTS _parts)
      string(APPEND _up "/..")
    endforeach()
    set(READER_PC_PREFIX "\${pcfiledir}${_up}")
  endif()
  foreach(_kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${_kind}})
      set(READER_PC_${_kind} ${CMAKE_INSTALL_${_kind}})
    else()
      set(READER_PC_${_kind} "\${prefix}/${CMAKE_INSTALL_${_kind}}")
    endif()
  endforeach()
  set(READER_PC_NAME ${I_PACKAGE})
  set(READER_PC_DESCRIPTION ${I_DESCRIPTION})
  set(READER_PC_VERSION ${_version})
  set(READER_PC_LINK_NAME ${_link_name})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc DESTINATION ${_pc_dir}
    COMPONENT Development)
endfunction()
