# Checks of the build-time values that end up in the program, and their form
# as C string literals. Kept apart so that tests can run them with cmake -P.

# tavo_check_open_server(<value> <out_value> <out_error>)
# The built-in public server: empty (or blank), or a canonical HTTPS origin —
# "https://" and a lower-case host (name, IPv4 or bracketed IPv6), an explicit
# port only when it is not 443, nothing after it. <out_value> is the value
# with surrounding white space removed; <out_error> is empty when it is valid.
function(tavo_check_open_server value out_value out_error)
    string(STRIP "${value}" trimmed)
    set(error "")
    if(NOT trimmed STREQUAL "")
        set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
        set(host "(${label}(\\.${label})*|\\[[0-9a-f:.]+\\])")
        if(NOT trimmed MATCHES "^https://${host}(:[1-9][0-9]*)?$")
            set(error "TAVO_OPEN_SERVER must be empty or a canonical HTTPS origin such as https://comptes.example.org (lower case, no path, no trailing slash): '${value}'")
        elseif(trimmed MATCHES ":([0-9]+)$")
            set(port "${CMAKE_MATCH_1}")
            string(LENGTH "${port}" digits)
            if(digits GREATER 5 OR port EQUAL 443 OR port GREATER 65535)
                set(error "TAVO_OPEN_SERVER names port ${port}, which a canonical HTTPS origin never shows: '${value}'")
            endif()
        endif()
    endif()
    set(${out_value} "${trimmed}" PARENT_SCOPE)
    set(${out_error} "${error}" PARENT_SCOPE)
endfunction()

# tavo_check_updater_pubkey(<value> <out_error>)
# The updater's public key: empty (a build that cannot install updates) or
# one line of 152 Base64 characters.
function(tavo_check_updater_pubkey value out_error)
    set(error "")
    if(NOT value STREQUAL "")
        string(LENGTH "${value}" length)
        if(NOT length EQUAL 152 OR NOT value MATCHES "^[A-Za-z0-9+/]+=?=?$")
            set(error "TAVO_UPDATER_PUBKEY must be empty or one line of 152 Base64 characters (got ${length} characters)")
        endif()
    endif()
    set(${out_error} "${error}" PARENT_SCOPE)
endfunction()

# tavo_c_string(<value> <out>): the value as the inside of a C string literal.
function(tavo_c_string value out)
    string(REPLACE "\\" "\\\\" escaped "${value}")
    string(REPLACE "\"" "\\\"" escaped "${escaped}")
    string(REPLACE "\n" "\\n" escaped "${escaped}")
    string(REPLACE "\r" "\\r" escaped "${escaped}")
    string(REPLACE "\t" "\\t" escaped "${escaped}")
    # "??" could start a trigraph in older dialects; nothing is lost by splitting it.
    string(REPLACE "??" "?\\?" escaped "${escaped}")
    set(${out} "${escaped}" PARENT_SCOPE)
endfunction()
