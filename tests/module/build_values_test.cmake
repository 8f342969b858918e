# Run with cmake -P: the checks of the build-time values and their escaping.
cmake_minimum_required(VERSION 3.25)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/../../cmake)
include(BuildValues)

set(failures 0)
macro(expect what got wanted)
    if(NOT "${got}" STREQUAL "${wanted}")
        message(SEND_ERROR "${what}: got '${got}', wanted '${wanted}'")
        math(EXPR failures "${failures} + 1")
    endif()
endmacro()

# value | accepted | value kept
set(good
    "|"
    "   |"
    "https://comptes.example.org|https://comptes.example.org"
    " https://comptes.example.org |https://comptes.example.org"
    "https://xn--bcher-kva.example|https://xn--bcher-kva.example"
    "https://127.0.0.1:8443|https://127.0.0.1:8443"
    "https://[::1]:9000|https://[::1]:9000")
foreach(case IN LISTS good)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 value)
    list(LENGTH parts count)
    set(kept "")
    if(count GREATER 1)
        list(GET parts 1 kept)
    endif()
    tavo_check_open_server("${value}" out error)
    expect("accepted '${value}'" "${error}" "")
    expect("kept '${value}'" "${out}" "${kept}")
endforeach()

set(bad
    "http://comptes.example.org"
    "https://comptes.example.org/"
    "https://comptes.example.org/sceau"
    "https://Comptes.example.org"
    "https://comptes.example.org:443"
    "https://comptes.example.org:0443"
    "https://comptes.example.org:70000"
    "https://user@comptes.example.org"
    "https://comptes.example.org?x=1"
    "comptes.example.org"
    "https://comptes.example.org\";system(\"x\");//")
foreach(value IN LISTS bad)
    tavo_check_open_server("${value}" out error)
    if(error STREQUAL "")
        message(SEND_ERROR "refused: '${value}' was accepted")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()

string(REPEAT "A" 150 key_body)
tavo_check_updater_pubkey("" error)
expect("empty key" "${error}" "")
tavo_check_updater_pubkey("${key_body}==" error)
expect("152 characters" "${error}" "")
foreach(key "${key_body}=" "${key_body}==\n" "${key_body}=\"" "${key_body}A=A")
    tavo_check_updater_pubkey("${key}" error)
    if(error STREQUAL "")
        message(SEND_ERROR "refused key: '${key}' was accepted")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()

tavo_c_string("a\"b\\c\nd??=" escaped)
expect("escaping" "${escaped}" "a\\\"b\\\\c\\nd?\\?=")

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} failure(s)")
endif()
