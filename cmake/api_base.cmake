# The maker's API base is an origin: the update feed, the MCP endpoint and the media library each
# add their own path to it, and the account's token goes only there, so anything else is refused
# when configuring instead of being cut down to an origin without a word.
function(zelk_check_api_base value)
  set(host "([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*")
  set(ipv6 "\\[[0-9A-Fa-f:.]+\\]")
  set(valid FALSE)
  if(value MATCHES "^https://(${host}|${ipv6})(:[0-9]+)?$")
    set(valid TRUE)
    # A port is a number from 1 to 65535 (a host has no colon, and an IPv6 address ends with "]").
    # Leading zeros are taken off first, and a row of more than five digits is never read as a
    # number.
    if(value MATCHES ":([0-9]+)$")
      string(REGEX REPLACE "^0+" "" port "${CMAKE_MATCH_1}")
      string(LENGTH "${port}" digits)
      if(digits EQUAL 0 OR digits GREATER 5 OR port GREATER 65535)
        set(valid FALSE)
      endif()
    endif()
  endif()
  if(NOT valid)
    message(FATAL_ERROR "ZELK_API_BASE is \"${value}\", but it must be https://host or https://host:port: the "
                        "scheme https, a host and perhaps a port from 1 to 65535, with no path, query or "
                        "trailing slash (for example https://api.zelkvaskor.example).")
  endif()
endfunction()

# Run as a script (cmake -DZELK_API_BASE=... -P cmake/api_base.cmake), it checks that one value.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zelk_check_api_base("${ZELK_API_BASE}")
endif()
