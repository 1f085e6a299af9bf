# GoogleTest and GoogleMock as GTest::gtest and GTest::gmock for tests/ and tools/.
# A host build uses the installed libraries. A cross build cannot link the
# host's, so it builds both from Debian's sources (package googletest, which
# libgtest-dev pulls in) with the target's compiler.
if(CMAKE_CROSSCOMPILING)
  set(KVR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${KVR_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${KVR_GOOGLETEST_SOURCE} (Debian package googletest; scripts/setup installs it)")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KVR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Warnings in Debian's sources are not ours to fix.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(TARGET ${lib})
      target_compile_options(${lib} PRIVATE -Wno-error)
    endif()
  endforeach()
  # Recent sources name their targets GTest::gtest and GTest::gmock themselves.
  foreach(lib gtest gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
