# The bundle's resources folder in the build tree (${TAZU_BUNDLE_DIR}): Info.json, regenerated at
# every build from the release variables and the checkout's commit, and "web", a link to the source
# pages so the running program always serves the current ones.
add_custom_target(tazu_bundle ALL
  COMMAND "${CMAKE_COMMAND}"
    "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "-DBUNDLE_DIR=${TAZU_BUNDLE_DIR}"
    "-DCFBundleShortVersionString=${TAZU_MARKETING_VERSION}"
    "-DCFBundleVersion=${TAZU_BUNDLE_VERSION}"
    "-DCFBundleIdentifier=${TAZU_BUNDLE_ID}"
    "-DTAZUMacBuild=${TAZU_MAC_BUILD}"
    "-DTAZUIosBuild=${TAZU_IOS_BUILD}"
    "-DTAZUProtocolVersion=${TAZU_PROTOCOL_VERSION}"
    "-DTAZUFeedURL=${TAZU_FEED_URL}"
    "-DupdateFeedURL=${TAZU_UPDATE_FEED_URL}"
    "-DupdatePublicEDKey=${TAZU_UPDATE_PUBLIC_ED_KEY}"
    -P "${CMAKE_CURRENT_LIST_DIR}/GenerateInfo.cmake"
  BYPRODUCTS "${TAZU_BUNDLE_DIR}/Info.json"
  COMMENT "Bundle information"
  VERBATIM)
add_dependencies(tazu_platform tazu_bundle)
target_compile_definitions(tazu_platform PRIVATE
  TAZU_BUILD_DIR="${CMAKE_BINARY_DIR}"
  TAZU_BUILD_BUNDLE_DIR="${TAZU_BUNDLE_DIR}")

# Installed layout: <prefix>/bin/tazu and the resources in <prefix>/share/tazu.
install(FILES "${TAZU_BUNDLE_DIR}/Info.json" DESTINATION share/tazu)
if(EXISTS "${CMAKE_SOURCE_DIR}/web")
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/web/" DESTINATION share/tazu/web)
endif()
