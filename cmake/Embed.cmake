# Files compiled into a target: `corvane_embed(target name file)` generates, at build time,
# a source that defines `std::string_view corvane::embedded::<name>() noexcept` answering the
# file's bytes. Rebuilt whenever the file changes.

if(CMAKE_SCRIPT_MODE_FILE)
  # The generator, run as `cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P Embed.cmake`.
  file(READ "${INPUT}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  file(WRITE "${OUTPUT}.new"
    "// Generated at build time from ${INPUT}.\n"
    "#include <string_view>\n\n"
    "namespace corvane::embedded {\n"
    "namespace {\n"
    "// A final 0 keeps the array non-empty for an empty file.\n"
    "constexpr unsigned char bytes[] = {\n    ${bytes}0x00};\n"
    "}  // namespace\n\n"
    "std::string_view ${NAME}() noexcept;\n"
    "std::string_view ${NAME}() noexcept {\n"
    "    return {reinterpret_cast<const char*>(bytes), sizeof bytes - 1};\n"
    "}\n\n"
    "}  // namespace corvane::embedded\n")
  file(RENAME "${OUTPUT}.new" "${OUTPUT}")
  return()
endif()

function(corvane_embed target name file)
  get_filename_component(input "${file}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  set(output "${PROJECT_BINARY_DIR}/embedded/${name}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name} -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS "${input}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  # A large array gains nothing from a batch, and each generated file names its array alike.
  set_source_files_properties("${output}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
