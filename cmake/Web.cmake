# Builds the touch interface from web/ into <build>/client, which is embedded as "build/client".
set(PEXA_WEB_OUT ${CMAKE_BINARY_DIR}/client)
set(PEXA_WEB_STAMP ${CMAKE_BINARY_DIR}/web.stamp)

if(PEXA_BUILD_WEB)
  find_program(NPM npm REQUIRED)
  file(GLOB_RECURSE PEXA_WEB_INPUTS CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/web/src/*
    ${CMAKE_SOURCE_DIR}/web/public/*)
  list(APPEND PEXA_WEB_INPUTS
    ${CMAKE_SOURCE_DIR}/web/index.html
    ${CMAKE_SOURCE_DIR}/web/package.json
    ${CMAKE_SOURCE_DIR}/web/package-lock.json)
  file(GLOB PEXA_WEB_CONFIGS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*.ts ${CMAKE_SOURCE_DIR}/web/*.json)
  list(APPEND PEXA_WEB_INPUTS ${PEXA_WEB_CONFIGS})
  add_custom_command(
    OUTPUT ${PEXA_WEB_STAMP}
    COMMAND ${CMAKE_COMMAND} -E env --unset=NODE_ENV
            ${NPM} run --silent build -- --outDir ${PEXA_WEB_OUT} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${PEXA_WEB_STAMP}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
    DEPENDS ${PEXA_WEB_INPUTS}
    COMMENT "Building the touch interface"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${PEXA_WEB_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PEXA_WEB_OUT}
    COMMAND ${CMAKE_COMMAND} -E echo "<!doctype html><title>Pexa Kiosk</title>" > ${PEXA_WEB_OUT}/index.html
    COMMAND ${CMAKE_COMMAND} -E touch ${PEXA_WEB_STAMP}
    VERBATIM)
endif()
add_custom_target(pexa_web DEPENDS ${PEXA_WEB_STAMP})
