# The Java binding: its native side (android/jni) builds against jni.h, the
# JDK's or, on Android, the NDK's (KVR_JNI); its Java side (android/java) and
# the capture stand-in for hosts without an audio device (platform/java) are
# compiled with javac into kvr-android.jar when a JDK is at hand (KVR_JAVA).
# A cross build for another Linux has no JDK of its own: the library is then
# built without the binding.
set(KVR_JNI OFF)
set(KVR_JAVA OFF)
if(ANDROID)
  find_package(JNI)
elseif(NOT CMAKE_CROSSCOMPILING)
  find_package(Java 11 COMPONENTS Development Runtime)
  if(Java_FOUND AND NOT DEFINED JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
    # The JDK whose javac was found also gives jni.h.
    get_filename_component(_kvr_javac "${Java_JAVAC_EXECUTABLE}" REALPATH)
    get_filename_component(_kvr_jdk "${_kvr_javac}" DIRECTORY)
    get_filename_component(JAVA_HOME "${_kvr_jdk}" DIRECTORY)
  endif()
  find_package(JNI COMPONENTS JVM)
endif()
if(JNI_FOUND)
  set(KVR_JNI ON)
elseif(CMAKE_CROSSCOMPILING AND NOT ANDROID)
  message(STATUS "Cross build: the library is built without its Java binding")
else()
  message(STATUS "No jni.h: the library is built without its Java binding")
endif()

if(Java_FOUND)
  include(UseJava)
  file(GLOB_RECURSE _kvr_java_srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/android/java/*.java ${CMAKE_CURRENT_SOURCE_DIR}/platform/java/*.java)
  set(CMAKE_JAVA_COMPILE_FLAGS -Xlint:all -Werror)
  add_jar(kvr_java SOURCES ${_kvr_java_srcs} OUTPUT_NAME kvr-android)
  install_jar(kvr_java DESTINATION ${CMAKE_INSTALL_DATADIR}/java)
  set(KVR_JAVA ON)
elseif(NOT CMAKE_CROSSCOMPILING)
  message(STATUS "No JDK: the Java classes of the binding are not built")
endif()
