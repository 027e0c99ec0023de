# The two libraries of others that the engine links: nghttp2 (HTTP/2 framing, HPACK, flow control)
# and zlib (compression on the fly). Each is an imported target, zts::nghttp2 and zts::zlib.
#   Linux:   Debian's packages (libnghttp2-dev, zlib1g-dev).
#   Windows: zlib from Debian's libz-mingw-w64-dev (static); nghttp2 built from Debian's source
#            package by scripts/build-third-party into ZTS_THIRD_PARTY_DIR (static, lib only).
#   macOS:   both built the same way with zig's clang into ZTS_THIRD_PARTY_DIR.
set(ZTS_THIRD_PARTY_DIR "" CACHE PATH "Where scripts/build-third-party put the libraries of a cross build")

# One static library with its headers from ZTS_THIRD_PARTY_DIR (or the cross root), as TARGET.
# The folder is searched as it is: a toolchain's root path would otherwise be put in front of it.
# Only a cross root is searched beside it, never the build machine's own libraries.
function(zts_static_library target header library)
  find_path(_zts_${library}_include ${header} PATHS ${ZTS_THIRD_PARTY_DIR}/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(_zts_${library}_archive NAMES lib${library}.a PATHS ${ZTS_THIRD_PARTY_DIR}/lib
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(CMAKE_FIND_ROOT_PATH)
    find_path(_zts_${library}_include ${header} ONLY_CMAKE_FIND_ROOT_PATH)
    find_library(_zts_${library}_archive NAMES lib${library}.a ONLY_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NOT _zts_${library}_include OR NOT _zts_${library}_archive)
    message(STATUS "${library} for ${CMAKE_SYSTEM_NAME} is not built (scripts/build-third-party builds "
                   "it into ZTS_THIRD_PARTY_DIR=${ZTS_THIRD_PARTY_DIR})")
    return()
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_zts_${library}_archive}
                        INTERFACE_INCLUDE_DIRECTORIES ${_zts_${library}_include})
endfunction()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZTS_NGHTTP2 REQUIRED IMPORTED_TARGET GLOBAL libnghttp2>=1.52)
  add_library(zts::nghttp2 ALIAS PkgConfig::ZTS_NGHTTP2)
  find_package(ZLIB REQUIRED)
  add_library(zts::zlib ALIAS ZLIB::ZLIB)
else()
  # A library that is not built leaves its target undefined: whatever links it then stops the
  # configuration with that target's name.
  zts_static_library(zts_nghttp2_archive nghttp2/nghttp2.h nghttp2)
  if(TARGET zts_nghttp2_archive)
    # The static library's declarations carry no dllimport.
    set_property(TARGET zts_nghttp2_archive PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
    add_library(zts::nghttp2 ALIAS zts_nghttp2_archive)
  endif()
  zts_static_library(zts_zlib_archive zlib.h z)
  if(TARGET zts_zlib_archive)
    add_library(zts::zlib ALIAS zts_zlib_archive)
  endif()
endif()
