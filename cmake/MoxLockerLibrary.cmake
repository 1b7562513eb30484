# What every library of the project shares: an export header
# (<BASE>_EXPORT, and <BASE>_STATIC_DEFINE for a static build), and include/
# beside the CMakeLists as its public interface, in the build tree and once
# installed.
function(moxlocker_library_interface target base header)
  # Here rather than once: the module keeps its own path in a variable of
  # the directory that includes it, which the etcd store's is not a child of.
  include(GenerateExportHeader)
  generate_export_header(${target} BASE_NAME ${base}
    EXPORT_FILE_NAME ${CMAKE_CURRENT_BINARY_DIR}/include/${header})
  if(NOT BUILD_SHARED_LIBS)
    target_compile_definitions(${target} PUBLIC ${base}_STATIC_DEFINE)
  endif()
  target_include_directories(${target}
    PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()
