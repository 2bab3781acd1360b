# Third-party libraries, all from Debian 12 packages (scripts/setup.sh installs them).
# Found once here so that components only name imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(CURL REQUIRED)
find_package(EXPAT REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
# Debian ships both a CMake config and a pkg-config file; the config gives
# the imported target simdjson::simdjson (shared library).
find_package(simdjson CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(ZELTRA_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(ZELTRA_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# Heavy libraries that the programs link from their static archives.
#
# A program pays at every start for each shared library it loads: mapping
# it, relocating it and resolving its symbols across all the others. gRPC
# alone brings some fifty (gRPC, protobuf, abseil, RE2, c-ares …), which
# made `--version` of a gRPC client several times dearer than that of a
# small C program. Linked from the archives that Debian ships beside them,
# only the objects a program uses are copied in and resolved when it is
# linked. Everything else (tests, tools, benchmarks) keeps the shared
# libraries: they start rarely, and dozens of test programs each carrying
# gRPC would cost far more disk and link time than they would save.
#
# zeltra_dep::<name> names one library for the components: the shared one
# unless the program being linked has the property ZELTRA_STATIC_DEPS set
# (zeltra_program sets it when the option is on), then the archives that
# `pkg-config --static` lists, in one group so that their order does not
# matter. zlib and the C runtime stay shared.
#
# OpenSSL (zeltra_dep::crypto, zeltra_dep::ssl) is static too, as loading
# and relocating libssl and libcrypto costs a program more than a
# millisecond, except in a program that sets the property
# ZELTRA_SHARED_OPENSSL: one that links a shared library which itself
# needs OpenSSL and so loads libcrypto anyway (none does now: libnats,
# libpq and libgit2, which do, are opened on first use through pkg/dynlib
# and bring their own). The static copy's symbols are never exported
# (--exclude-libs), so where a program forgets the property, its shared
# libraries still use their own copy and never one half of each.
option(ZELTRA_STATIC_DEPS "Link the programs against the static archives of heavy libraries" ON)

function(_zeltra_dep name)
  cmake_parse_arguments(Z "OPENSSL" "" "SHARED;PKG" ${ARGN})
  add_library(zeltra_dep_${name} INTERFACE)
  add_library(zeltra_dep::${name} ALIAS zeltra_dep_${name})
  foreach(t IN LISTS Z_SHARED)
    target_include_directories(zeltra_dep_${name} SYSTEM INTERFACE
      $<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  set(static ${Z_SHARED})
  if(ZELTRA_STATIC_DEPS)
    pkg_check_modules(ZDEP_${name} QUIET ${Z_PKG})
    set(archives)
    set(shared)
    set(missing)
    foreach(lib IN LISTS ZDEP_${name}_STATIC_LIBRARIES)
      if(lib STREQUAL "ssl" AND NOT Z_OPENSSL)
        list(APPEND shared zeltra_dep::ssl)
      elseif(lib STREQUAL "crypto" AND NOT Z_OPENSSL)
        list(APPEND shared zeltra_dep::crypto)
      elseif(lib STREQUAL "z")
        list(APPEND shared ZLIB::ZLIB)
      elseif(lib STREQUAL "pthread")
        list(APPEND shared Threads::Threads)
      elseif(lib MATCHES "^(dl|rt|m|atomic)$")
        list(APPEND shared ${lib})
      else()
        find_library(ZDEP_ARCHIVE_${lib} NAMES lib${lib}.a
          HINTS ${ZDEP_${name}_STATIC_LIBRARY_DIRS} NO_CACHE)
        if(ZDEP_ARCHIVE_${lib})
          list(APPEND archives ${ZDEP_ARCHIVE_${lib}})
        else()
          list(APPEND missing ${lib})
        endif()
      endif()
    endforeach()
    if(NOT ZDEP_${name}_FOUND OR missing)
      message(STATUS "${name}: programs link the shared libraries (no static archive of: ${missing})")
    else()
      list(REMOVE_DUPLICATES archives)
      list(REMOVE_DUPLICATES shared)
      list(JOIN archives "," archives)
      set(static "$<LINK_GROUP:RESCAN,${archives}>" ${shared} Threads::Threads)
    endif()
  endif()
  set(is_static $<BOOL:$<TARGET_PROPERTY:ZELTRA_STATIC_DEPS>>)
  if(Z_OPENSSL)
    set(is_static "$<AND:${is_static},$<NOT:$<BOOL:$<TARGET_PROPERTY:ZELTRA_SHARED_OPENSSL>>>>")
    target_link_options(zeltra_dep_${name} INTERFACE
      "$<${is_static}:LINKER:--exclude-libs,libssl.a:libcrypto.a>")
  endif()
  target_link_libraries(zeltra_dep_${name} INTERFACE
    "$<${is_static}:${static}>" "$<$<NOT:${is_static}>:${Z_SHARED}>")
endfunction()

_zeltra_dep(crypto OPENSSL SHARED OpenSSL::Crypto PKG libcrypto)
_zeltra_dep(ssl OPENSSL SHARED OpenSSL::SSL OpenSSL::Crypto PKG libssl)
_zeltra_dep(grpc SHARED gRPC::grpc++ protobuf::libprotobuf PKG grpc++ protobuf)
_zeltra_dep(re2 SHARED PkgConfig::RE2 PKG re2)
_zeltra_dep(sqlite3 SHARED SQLite::SQLite3 PKG sqlite3)
_zeltra_dep(yaml SHARED PkgConfig::YAML PKG yaml-0.1)
_zeltra_dep(expat SHARED EXPAT::EXPAT PKG expat)
