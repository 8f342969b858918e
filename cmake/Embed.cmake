# Script mode: cmake -DOUTPUT=file.cpp -DROOT=dir -DFILES="a;b" -P Embed.cmake
# Writes a C++ source holding the bytes of each file, found by its path below ROOT.
set(body "")
set(table "")
set(index 0)
foreach(rel IN LISTS FILES)
    file(READ "${ROOT}/${rel}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "const char file_${index}[] = {${bytes} 0};\n")
    if(rel MATCHES "\\.html$")
        set(mime "text/html")
    elseif(rel MATCHES "\\.js$")
        set(mime "text/javascript")
    elseif(rel MATCHES "\\.css$")
        set(mime "text/css")
    elseif(rel MATCHES "\\.png$")
        set(mime "image/png")
    elseif(rel MATCHES "\\.svg$")
        set(mime "image/svg+xml")
    else()
        set(mime "application/octet-stream")
    endif()
    string(APPEND table "    {\"${rel}\", {file_${index}, ${size}}, \"${mime}\"},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from ui/ by cmake/Embed.cmake; do not edit.
#include \"platform/embedded/embedded.h\"

namespace tavo {
namespace {
${body}
const EmbeddedFile files[] = {
${table}};
}  // namespace

const EmbeddedFile* find_embedded_file(std::string_view path) {
    for (const auto& file : files) {
        if (file.path == path) return &file;
    }
    return nullptr;
}

}  // namespace tavo
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
