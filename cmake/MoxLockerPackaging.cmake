# Debian packages, made by CPack from a Release build with a shared library
# installed in /usr (the "package" preset):
#
#   cmake --preset package && cmake --build build/package --target package
#
# One package per install component:
#   moxlock           "tool":    bin/moxlock, its manual page, bash completion
#   libmoxlocker1     "runtime": libmoxlocker.so.1 (shared builds only)
#   libmoxlocker-dev  "dev":     headers, libmoxlocker.so (or .a), the CMake
#                                and pkg-config packages
# and, where the etcd store is built, its own three, so that the packages
# above pull in no gRPC:
#   libmoxlocker-etcd1     "etcd_runtime": libmoxlocker_etcd.so.1
#   libmoxlocker-etcd-dev  "etcd_dev":     its header, libmoxlocker_etcd.so,
#                                          the CMake component "etcd" and
#                                          moxlocker-etcd.pc
#   moxlock-etcd           "etcd_tool":    moxlock's helper for etcd:// and
#                                          etcds:// locations
# and, where the PostgreSQL store is built, its three, which pull in libpq:
#   libmoxlocker-postgres1     "postgres_runtime": libmoxlocker_postgres.so.1
#   libmoxlocker-postgres-dev  "postgres_dev":     its header, the library to
#                                                  link with, the CMake component
#                                                  "postgres", moxlocker-postgres.pc
#   moxlock-postgresql         "postgresql_tool":  moxlock's helper for
#                                                  postgresql:// and postgres://
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

get_target_property(library_type moxlocker TYPE)
set(shared_library OFF)
if(library_type STREQUAL "SHARED_LIBRARY")
  set(shared_library ON)
endif()

set(MOXLOCKER_PACKAGE_MAINTAINER "The MoxLocker developers <maintainers@moxlocker.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")
set(MOXLOCKER_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")

set(package_tool moxlock)
set(package_runtime libmoxlocker${PROJECT_VERSION_MAJOR})
set(package_dev libmoxlocker-dev)
set(components dev)
if(shared_library)
  list(PREPEND components runtime)
endif()
if(TARGET moxlock)
  list(APPEND components tool)
endif()
set(package_etcd_runtime libmoxlocker-etcd${PROJECT_VERSION_MAJOR})
set(package_etcd_dev libmoxlocker-etcd-dev)
set(package_etcd_tool moxlock-etcd)
if(TARGET moxlocker_etcd)
  if(shared_library)
    list(APPEND components etcd_runtime)
  endif()
  list(APPEND components etcd_dev)
  if(TARGET moxlock-etcd)
    list(APPEND components etcd_tool)
  endif()
endif()

set(package_postgres_runtime libmoxlocker-postgres${PROJECT_VERSION_MAJOR})
set(package_postgres_dev libmoxlocker-postgres-dev)
set(package_postgresql_tool moxlock-postgresql)
if(TARGET moxlocker_postgres)
  if(shared_library)
    list(APPEND components postgres_runtime)
  endif()
  list(APPEND components postgres_dev)
  if(TARGET moxlock-postgresql)
    list(APPEND components postgresql_tool)
  endif()
endif()

# Each package carries the licence as its copyright file and a changelog, the
# two files Debian requires in /usr/share/doc/<package>. They exist for the
# packages only: a plain `cmake --install` leaves them out.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # honours SOURCE_DATE_EPOCH
find_package(Git QUIET)
if(Git_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  # The last commit's date, so that the same sources give the same packages.
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(git_result EQUAL 0 AND commit_date)
    set(changelog_date "${commit_date}")
  endif()
endif()
set(changelog "${PROJECT_BINARY_DIR}/debian/changelog.Debian")
file(WRITE ${changelog}
  "moxlocker (${PROJECT_VERSION}-${MOXLOCKER_PACKAGE_RELEASE}) unstable; urgency=medium\n"
  "\n"
  "  * Packages built by CPack from MoxLocker ${PROJECT_VERSION}.\n"
  "\n"
  " -- ${MOXLOCKER_PACKAGE_MAINTAINER}  ${changelog_date}\n")
find_program(MOXLOCKER_GZIP gzip REQUIRED)
execute_process(COMMAND ${MOXLOCKER_GZIP} -9 -n -f ${changelog} COMMAND_ERROR_IS_FATAL ANY)
foreach(component IN LISTS components)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_${component}})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc_dir} RENAME copyright
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${changelog}.gz DESTINATION ${doc_dir}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME moxlocker)
set(CPACK_PACKAGE_VENDOR "The MoxLocker developers")
set(CPACK_PACKAGE_CONTACT "${MOXLOCKER_PACKAGE_MAINTAINER}")
# Each package's description starts with its own synopsis. CPack would put
# a package-wide summary line in front of each; its default value is the one
# it leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_PACKAGE_SOURCE moxlocker)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MOXLOCKER_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(shared_library)
  # Where dpkg-shlibdeps finds libmoxlocker.so.1 for moxlock: the build tree,
  # since the library is in no installed package yet.
  set(library_dirs "")
  foreach(library IN ITEMS moxlocker moxlocker_etcd moxlocker_postgres)
    if(TARGET ${library})
      get_target_property(library_dir ${library} LIBRARY_OUTPUT_DIRECTORY)
      if(NOT library_dir)
        get_target_property(library_dir ${library} BINARY_DIR)
      endif()
      list(APPEND library_dirs ${library_dir})
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${library_dirs})
endif()
# Dependencies among the packages themselves, version for version: the
# library's own shlibs entry (below) is not known to dpkg-shlibdeps while
# the packages are being made.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${package_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
string(CONCAT CPACK_COMPONENT_TOOL_DESCRIPTION
  "run a command while holding a named lock in a shared folder\n"
  "moxlock holds a key of a MoxLocker folder - the lock file <folder><key>.lck -\n"
  "while a command runs, so that shell scripts, cron jobs and build steps on\n"
  "one machine or on several that mount the same network folder exclude each\n"
  "other and the programs that use the MoxLocker library. It waits for a key\n"
  "with or without a time limit, lists who holds which key (--status), and\n"
  "tells whether a folder is fit for locks across machines (--check).")
# The completion is a file that bash-completion loads; the tool works without.
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS bash-completion)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${package_runtime})
# The loader's cache learns of the library through libc's trigger. (CPack
# also writes postinst and postrm scripts that run ldconfig themselves, for
# any library in /usr/lib; they cannot be turned off.)
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # for the packages with a shared library
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "named locks for programs that share a folder (shared library)\n"
  "MoxLocker takes named locks (keys) through lock files in a shared folder:\n"
  "threads, processes and machines that mount the same network folder exclude\n"
  "each other with no lock server. A locker counts repeated takes of a key,\n"
  "can wait for a key with or without a time limit, and says why a key could\n"
  "not be had.\n"
  "\n"
  "This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
  "named locks for programs that share a folder (development files)\n"
  "MoxLocker takes named locks (keys) through lock files in a shared folder:\n"
  "threads, processes and machines that mount the same network folder exclude\n"
  "each other with no lock server.\n"
  "\n"
  "This package contains the C++ headers, the library to link with, and the\n"
  "CMake (find_package(MoxLocker)) and pkg-config (moxlocker) packages.")
if(shared_library)
  set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
endif()

set(CPACK_DEBIAN_ETCD_RUNTIME_PACKAGE_NAME ${package_etcd_runtime})
set(CPACK_DEBIAN_ETCD_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ETCD_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
string(CONCAT CPACK_COMPONENT_ETCD_RUNTIME_DESCRIPTION
  "named locks for programs that share an etcd cluster (shared library)\n"
  "MoxLocker takes named locks (keys) through lock files in a shared folder or\n"
  "through keys of an etcd cluster. This store keeps them on etcd: a hold lives\n"
  "on a lease that the locker renews, and a holder that stops renewing loses it.\n"
  "\n"
  "This package contains the shared library of the etcd store.")
set(CPACK_DEBIAN_ETCD_DEV_PACKAGE_NAME ${package_etcd_dev})
set(CPACK_DEBIAN_ETCD_DEV_PACKAGE_SECTION libdevel)
# Its CMake package finds gRPC and protobuf (find_dependency), which their
# -dev packages carry.
set(CPACK_DEBIAN_ETCD_DEV_PACKAGE_DEPENDS "libgrpc++-dev, libprotobuf-dev")
string(CONCAT CPACK_COMPONENT_ETCD_DEV_DESCRIPTION
  "named locks for programs that share an etcd cluster (development files)\n"
  "MoxLocker takes named locks (keys) through lock files in a shared folder or\n"
  "through keys of an etcd cluster.\n"
  "\n"
  "This package contains the etcd store's header, the library to link with,\n"
  "the CMake component (find_package(MoxLocker COMPONENTS etcd)) and the\n"
  "pkg-config package moxlocker-etcd.")
set(CPACK_DEBIAN_ETCD_TOOL_PACKAGE_NAME ${package_etcd_tool})
set(CPACK_DEBIAN_ETCD_TOOL_PACKAGE_SECTION utils)
string(CONCAT CPACK_COMPONENT_ETCD_TOOL_DESCRIPTION
  "run a command while holding a named lock on an etcd cluster\n"
  "With this package, moxlock takes its keys on an etcd cluster as well as in\n"
  "a shared folder: moxlock -d etcd://HOST:PORT/PREFIX/ KEY -- COMMAND. It is\n"
  "the helper that moxlock runs for etcd:// and etcds:// locations, so that\n"
  "moxlock itself loads no gRPC for folders.")
set(CPACK_COMPONENT_ETCD_TOOL_DEPENDS tool)
set(CPACK_COMPONENT_ETCD_DEV_DEPENDS dev)
if(shared_library)
  list(APPEND CPACK_COMPONENT_ETCD_TOOL_DEPENDS etcd_runtime)
  list(APPEND CPACK_COMPONENT_ETCD_DEV_DEPENDS etcd_runtime)
  set(CPACK_COMPONENT_ETCD_RUNTIME_DEPENDS runtime)
endif()

set(CPACK_DEBIAN_POSTGRES_RUNTIME_PACKAGE_NAME ${package_postgres_runtime})
set(CPACK_DEBIAN_POSTGRES_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_POSTGRES_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
string(CONCAT CPACK_COMPONENT_POSTGRES_RUNTIME_DESCRIPTION
  "named locks for programs that share a PostgreSQL server (shared library)\n"
  "MoxLocker takes named locks (keys) through lock files in a shared folder, on\n"
  "an etcd cluster or on a PostgreSQL server. This store holds them as session\n"
  "advisory locks of the server: a hold lasts as long as the locker's session,\n"
  "and a session that ends is announced as a lost hold.\n"
  "\n"
  "This package contains the shared library of the PostgreSQL store.")
set(CPACK_DEBIAN_POSTGRES_DEV_PACKAGE_NAME ${package_postgres_dev})
set(CPACK_DEBIAN_POSTGRES_DEV_PACKAGE_SECTION libdevel)
# Its CMake package finds libpq (find_dependency(PostgreSQL)), which
# libpq-dev carries.
set(CPACK_DEBIAN_POSTGRES_DEV_PACKAGE_DEPENDS "libpq-dev")
string(CONCAT CPACK_COMPONENT_POSTGRES_DEV_DESCRIPTION
  "named locks for programs that share a PostgreSQL server (development files)\n"
  "MoxLocker takes named locks (keys) through lock files in a shared folder, on\n"
  "an etcd cluster or on a PostgreSQL server.\n"
  "\n"
  "This package contains the PostgreSQL store's header, the library to link\n"
  "with, the CMake component (find_package(MoxLocker COMPONENTS postgres)) and\n"
  "the pkg-config package moxlocker-postgres.")
set(CPACK_DEBIAN_POSTGRESQL_TOOL_PACKAGE_NAME ${package_postgresql_tool})
set(CPACK_DEBIAN_POSTGRESQL_TOOL_PACKAGE_SECTION utils)
string(CONCAT CPACK_COMPONENT_POSTGRESQL_TOOL_DESCRIPTION
  "run a command while holding a named lock on a PostgreSQL server\n"
  "With this package, moxlock takes its keys on a PostgreSQL server as well as\n"
  "in a shared folder: moxlock -d postgresql://USER@HOST/DB/?prefix=P KEY --\n"
  "COMMAND. It is the helper that moxlock runs for postgresql:// and\n"
  "postgres:// locations, so that moxlock itself loads no libpq for folders.")
set(CPACK_COMPONENT_POSTGRESQL_TOOL_DEPENDS tool)
set(CPACK_COMPONENT_POSTGRES_DEV_DEPENDS dev)
if(shared_library)
  list(APPEND CPACK_COMPONENT_POSTGRESQL_TOOL_DEPENDS postgres_runtime)
  list(APPEND CPACK_COMPONENT_POSTGRES_DEV_DEPENDS postgres_runtime)
  set(CPACK_COMPONENT_POSTGRES_RUNTIME_DEPENDS runtime)
endif()

include(CPack)
