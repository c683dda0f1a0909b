# One library per folder of src/, each declaring the modules it may use.
#
#   vantorel_module(NAME [FOLDER dir] [DEPS module...] [LIBS target...]
#                   [SOURCES extra...] [EXCLUDE file...] [NO_PCH])
#
# A module may only name modules declared before it, so the declaration order
# is a topological order and no cycle can be written. At build time
# cmake/check_layers.cmake reads every file of every module and fails the
# build when one includes a header of a module it did not declare (directly
# or through its dependencies).

set(VANTOREL_MODULES "" CACHE INTERNAL "")
add_custom_target(vantorel_layers)
add_library(vantorel_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_stub.cpp)
target_compile_options(vantorel_pch PRIVATE ${VANTOREL_WARNINGS})
target_link_libraries(vantorel_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_precompile_headers(vantorel_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/pch.hpp)

function(vantorel_module name)
  cmake_parse_arguments(ARG "NO_PCH" "FOLDER" "DEPS;LIBS;SOURCES;EXCLUDE" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${name})
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${dir}/${x})
  endforeach()
  list(APPEND sources ${ARG_SOURCES})
  # Closure of the dependencies, for the layer check.
  set(closure ${ARG_DEPS})
  foreach(dep ${ARG_DEPS})
    if(NOT dep IN_LIST VANTOREL_MODULES)
      message(FATAL_ERROR "module ${name} names ${dep}, which is not declared before it")
    endif()
    list(APPEND closure ${VANTOREL_MODULE_${dep}_CLOSURE})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set(VANTOREL_MODULE_${name}_CLOSURE ${closure} CACHE INTERNAL "")
  set(VANTOREL_MODULE_${name}_FOLDER ${ARG_FOLDER} CACHE INTERNAL "")
  set(VANTOREL_MODULES ${VANTOREL_MODULES} ${name} CACHE INTERNAL "")

  set(target vantorel_${name})
  set(deps)
  foreach(dep ${ARG_DEPS})
    list(APPEND deps vantorel_${dep})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${VANTOREL_WARNINGS})
    target_link_libraries(${target} PUBLIC ${deps} ${ARG_LIBS})
    if(NOT ARG_NO_PCH)
      target_precompile_headers(${target} REUSE_FROM vantorel_pch)
    endif()
    add_dependencies(${target} vantorel_layers)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${deps} ${ARG_LIBS})
  endif()
endfunction()

# Writes the declared layers and adds the build step that checks them.
function(vantorel_check_layers)
  set(lines "")
  set(inputs "")
  foreach(m ${VANTOREL_MODULES})
    string(REPLACE ";" "," closure "${VANTOREL_MODULE_${m}_CLOSURE}")
    string(APPEND lines "${m}|${VANTOREL_MODULE_${m}_FOLDER}|${closure}\n")
    file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${VANTOREL_MODULE_${m}_FOLDER}/*.cpp
         ${PROJECT_SOURCE_DIR}/src/${VANTOREL_MODULE_${m}_FOLDER}/*.hpp)
    list(APPEND inputs ${files})
  endforeach()
  set(layers_file ${PROJECT_BINARY_DIR}/layers.txt)
  file(WRITE ${layers_file}.tmp "${lines}")
  file(COPY_FILE ${layers_file}.tmp ${layers_file} ONLY_IF_DIFFERENT)
  file(REMOVE ${layers_file}.tmp)
  set(stamp ${PROJECT_BINARY_DIR}/layers.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYERS=${layers_file} -DSRC=${PROJECT_SOURCE_DIR}/src
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${inputs} ${layers_file} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that each module includes only the modules it declares"
    VERBATIM)
  add_custom_target(vantorel_layers_check DEPENDS ${stamp})
  add_dependencies(vantorel_layers vantorel_layers_check)
endfunction()
