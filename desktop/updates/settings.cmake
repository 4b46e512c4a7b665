# The updater's build settings: fixed when the program is built, never read from the
# environment. CORVANE_UPDATE_FEED empty means the account service's built-in address
# followed by /updates/{{target}}/{{arch}}/{{current_version}}. CORVANE_UPDATE_PUBKEY is a
# minisign public-key file in base64 (152 characters); by default the project's own key,
# whose secret half signs releases and never enters this repository.
execute_process(
  COMMAND base64 -w0 ${CMAKE_CURRENT_LIST_DIR}/update-key.pub
  OUTPUT_VARIABLE corvane_project_update_key
  COMMAND_ERROR_IS_FATAL ANY)
set(CORVANE_UPDATE_FEED "" CACHE STRING "Address of the update feed, with {{target}}, {{arch}} and {{current_version}}")
set(CORVANE_UPDATE_PUBKEY "${corvane_project_update_key}" CACHE STRING
  "The minisign public key (the .pub file in base64) that every update must be signed with")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/update-key.pub)
target_compile_definitions(corvane_desktop_core PRIVATE
  CORVANE_DESKTOP_VERSION="${PROJECT_VERSION}"
  CORVANE_UPDATE_FEED="${CORVANE_UPDATE_FEED}"
  CORVANE_UPDATE_PUBKEY="${CORVANE_UPDATE_PUBKEY}")
