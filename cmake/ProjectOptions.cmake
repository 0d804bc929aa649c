# SPDX-License-Identifier: BSD-3-Clause
# Every target of ours links this: warnings as errors and the chosen sanitizer.
add_library(debugmessages_options INTERFACE)
target_compile_options(debugmessages_options INTERFACE -Wall -Wextra -Werror)
target_compile_definitions(debugmessages_options INTERFACE
    QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING
    QT_USE_QSTRINGBUILDER)

if(DEBUGMESSAGES_ASAN AND DEBUGMESSAGES_TSAN)
    message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined")
endif()
if(DEBUGMESSAGES_ASAN)
    set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(DEBUGMESSAGES_TSAN)
    set(_sanitize -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(_sanitize)
    target_compile_options(debugmessages_options INTERFACE ${_sanitize})
    target_link_options(debugmessages_options INTERFACE ${_sanitize})
endif()
