# The Windows build's libraries: the static C libraries of scripts/win-deps.sh under the target
# names the Linux package lookups give, so every module folder links the same names.
set(TAMVO_WIN_INCLUDE ${TAMVO_WIN_DEPS}/include)

# tamvo_win_lib(TARGET LIBRARY [LINKED...]): one static library from the prefix.
function(tamvo_win_lib target library)
  find_library(TAMVO_WIN_LIB_${library} NAMES ${library} REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${TAMVO_WIN_LIB_${library}}
    INTERFACE_INCLUDE_DIRECTORIES ${TAMVO_WIN_INCLUDE} INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

tamvo_win_lib(ZLIB::ZLIB z)
tamvo_win_lib(OpenSSL::Crypto crypto ws2_32 crypt32 bcrypt advapi32 user32)
tamvo_win_lib(OpenSSL::SSL ssl OpenSSL::Crypto)
tamvo_win_lib(PkgConfig::SQLITE3 sqlite3)
tamvo_win_lib(PkgConfig::PCRE2 pcre2-8)
tamvo_win_lib(PkgConfig::CURL curl OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt advapi32)

# Header-only: cpp-httplib's single header and nlohmann-json, both copied into the prefix.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${TAMVO_WIN_INCLUDE}
  INTERFACE_LINK_LIBRARIES "ws2_32")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TAMVO_WIN_INCLUDE})

# Windows 10 API, wide-character Win32 calls, and the static forms of the C libraries.
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  CURL_STATICLIB PCRE2_STATIC)
