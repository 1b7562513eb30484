# The project's warning flags, on the project's own targets only.
#
# Third-party code built inside the tree (GoogleTest from its sources, for a
# cross build) keeps its own flags. Whether warnings stop the build is not
# decided here: CMAKE_COMPILE_WARNING_AS_ERROR does that, and the presets that
# developers and CI use switch it on (CMakePresets.json); a user's plain build
# only reports them, since a newer or older compiler may warn where ours did not.

# Developers (the strict presets) get more: shadowed names, narrowing
# conversions, a class with virtual functions but no virtual destructor, and
# C-style casts. They stay out of users' builds, where a compiler of another
# version may read them differently.
option(MOXLOCKER_DEVELOPER_WARNINGS "Warn about shadowing, conversions, non-virtual destructors and C casts" OFF)

function(moxlocker_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(MOXLOCKER_DEVELOPER_WARNINGS)
      target_compile_options(${target} PRIVATE -Wshadow -Wconversion -Wnon-virtual-dtor -Wold-style-cast)
      if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        # clang's -Wconversion also means -Wsign-conversion, which g++'s does
        # not: both compilers hold the code to the same set.
        target_compile_options(${target} PRIVATE -Wno-sign-conversion)
      endif()
    endif()
  endif()
endfunction()

# Gives every compiled target defined under DIR (recursively) the warning
# flags, so that a target added later gets them without anybody remembering
# to ask. Directories outside the project's sources are skipped, and so are
# those inside the build tree (sources fetched into it).
function(moxlocker_warnings_below dir)
  get_property(source_dir DIRECTORY ${dir} PROPERTY SOURCE_DIR)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source_dir}" NORMALIZE in_project)
  cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${source_dir}" NORMALIZE in_build_tree)
  if(NOT in_project OR in_build_tree)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      moxlocker_warnings(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    moxlocker_warnings_below(${subdir})
  endforeach()
endfunction()
