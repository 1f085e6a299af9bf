# Installs the build into a scratch prefix and links C programs to what was
# installed, as a user of the library would:
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch dir> -DAPP=<tests/install/app>
#         -DCC=<C compiler> -DMODEL=<acoustic model> [-DJAR=<jar name>] -P check_install.cmake
# - the C-only CMake project in APP, through find_package(kvr), with kvr::kvr
#   and kvr::kvr_static;
# - the same program through pkg-config: `--cflags --libs` with a run path
#   for the shared library, `--static --cflags --libs` for a static program;
# - the Java classes installed in share/java (when JAR is given).
# Each program must load MODEL and print the version line.
file(REMOVE_RECURSE "${PREFIX}")
file(MAKE_DIRECTORY "${PREFIX}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(check_program what program)
  run("${what}" "${program}" "${MODEL}")
  if(NOT out MATCHES "^kvr [0-9]+\\.[0-9]+\\.[0-9]+, [1-9][0-9]* Hz\n$")
    message(FATAL_ERROR "${what} printed \"${out}\"")
  endif()
endfunction()

run("installing" "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}/usr")
set(root "${PREFIX}/usr")
file(GLOB_RECURSE pc "${root}/*/kvr.pc")
if(NOT pc)
  message(FATAL_ERROR "no kvr.pc installed under ${root}")
endif()
get_filename_component(pcdir "${pc}" DIRECTORY)

# CMake: a C-only project.
run("configuring the C-only project" "${CMAKE_COMMAND}" -S "${APP}" -B "${PREFIX}/app" -G Ninja
    "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_PREFIX_PATH=${root}")
run("building the C-only project" "${CMAKE_COMMAND}" --build "${PREFIX}/app")
check_program("the CMake program on the shared library" "${PREFIX}/app/app_shared")
check_program("the CMake program on the static library" "${PREFIX}/app/app_static")

# pkg-config, with the prefix found from kvr.pc's own place.
set(ENV{PKG_CONFIG_PATH} "${pcdir}")
run("pkg-config --cflags --libs" pkg-config --cflags --libs kvr)
separate_arguments(flags UNIX_COMMAND "${out}")
run("pkg-config --variable=libdir" pkg-config --variable=libdir kvr)
string(STRIP "${out}" libdir)
run("linking through pkg-config" "${CC}" -o "${PREFIX}/pc_shared" "${APP}/app.c" ${flags} "-Wl,-rpath,${libdir}")
check_program("the pkg-config program on the shared library" "${PREFIX}/pc_shared")
run("pkg-config --static --cflags --libs" pkg-config --static --cflags --libs kvr)
separate_arguments(flags UNIX_COMMAND "${out}")
run("linking statically through pkg-config" "${CC}" -static -o "${PREFIX}/pc_static" "${APP}/app.c" ${flags})
check_program("the static pkg-config program" "${PREFIX}/pc_static")

if(JAR AND NOT EXISTS "${root}/share/java/${JAR}")
  message(FATAL_ERROR "${JAR} is not installed in ${root}/share/java")
endif()
file(REMOVE_RECURSE "${PREFIX}")
