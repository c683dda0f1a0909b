# The embedded front end: `npm run build` in frontend/ writes the build output
# into this build tree (so several build folders never share one dist/), the
# host tool embed_frontend (src/assets/) turns it into a C++ table, and the
# table becomes the library vantorel_frontend_table that the assets module
# links.
find_program(VANTOREL_NPM npm REQUIRED)

set(VANTOREL_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(VANTOREL_FRONTEND_DIST ${PROJECT_BINARY_DIR}/frontend-dist)
set(VANTOREL_FRONTEND_STAMP ${PROJECT_BINARY_DIR}/frontend-dist.stamp)
set(VANTOREL_ASSETS_SOURCE ${PROJECT_BINARY_DIR}/generated/frontend_assets_data.cpp)

add_executable(embed_frontend ${PROJECT_SOURCE_DIR}/src/assets/embed_frontend.cpp)
target_include_directories(embed_frontend PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(embed_frontend PRIVATE ${VANTOREL_WARNINGS})
target_link_libraries(embed_frontend PRIVATE PkgConfig::BROTLIENC PkgConfig::SODIUM)

file(GLOB_RECURSE VANTOREL_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${VANTOREL_FRONTEND_DIR}/src/*
  ${VANTOREL_FRONTEND_DIR}/tests/*
  ${VANTOREL_FRONTEND_DIR}/public/*)
set(VANTOREL_FRONTEND_INPUTS
  ${VANTOREL_FRONTEND_SOURCES}
  ${VANTOREL_FRONTEND_DIR}/index.html
  ${VANTOREL_FRONTEND_DIR}/package.json
  ${VANTOREL_FRONTEND_DIR}/package-lock.json
  ${VANTOREL_FRONTEND_DIR}/tsconfig.json
  ${VANTOREL_FRONTEND_DIR}/vite.config.ts)

add_custom_command(
  OUTPUT ${VANTOREL_FRONTEND_STAMP}
  COMMAND sh -c "test -d node_modules || '${VANTOREL_NPM}' ci --no-audit --no-fund"
  COMMAND ${VANTOREL_NPM} run build -- --outDir ${VANTOREL_FRONTEND_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${VANTOREL_FRONTEND_STAMP}
  WORKING_DIRECTORY ${VANTOREL_FRONTEND_DIR}
  DEPENDS ${VANTOREL_FRONTEND_INPUTS}
  COMMENT "Building the front end"
  VERBATIM)

add_custom_command(
  OUTPUT ${VANTOREL_ASSETS_SOURCE}
  COMMAND embed_frontend ${VANTOREL_FRONTEND_DIST} ${VANTOREL_ASSETS_SOURCE}
  DEPENDS embed_frontend ${VANTOREL_FRONTEND_STAMP}
  COMMENT "Embedding the front end"
  VERBATIM)

# Only data and a constexpr constructor: no link back to the assets module.
add_library(vantorel_frontend_table STATIC ${VANTOREL_ASSETS_SOURCE})
target_include_directories(vantorel_frontend_table PRIVATE ${PROJECT_SOURCE_DIR}/src)
