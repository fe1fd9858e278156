# Read by cpack before it builds the package (CPACK_PROJECT_CONFIG_FILE): the package's time
# stamps are the commit's time unless SOURCE_DATE_EPOCH says otherwise, so that two builds of one
# commit give the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git -C "${CPACK_GATEWAYSIM_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(WARNING
      "not a git checkout, and SOURCE_DATE_EPOCH unset: the package's time stamps are today's")
  endif()
endif()
