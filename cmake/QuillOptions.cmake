# Shared compile settings: every target of the project links quill_options.
option(QUILL_WERROR "Make every compiler warning of the project's own code an error (CI)" OFF)
add_library(quill_options INTERFACE)
# Shadowed names, silent narrowing and base classes deleted through the wrong destructor are the
# faults these catch; Duktape (C, vendored) keeps the plain set.
target_compile_options(quill_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow -Wconversion -Wnon-virtual-dtor -Woverloaded-virtual>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${QUILL_WERROR}>>:-Werror>)
target_compile_definitions(quill_options INTERFACE
    QUILL_TEMPLATE_SAMPLE_PATH="${QUILL_TEMPLATE_SAMPLE_PATH}"
    QUILL_TARGET_SAMPLE_PATH="${QUILL_TARGET_SAMPLE_PATH}"
    QUILL_SERVICE_CERTIFICATE_FILE="${QUILL_SERVICE_CERTIFICATE_FILE}"
    QUILL_SERVICE_KEY_FILE="${QUILL_SERVICE_KEY_FILE}")

# File names that macros such as assert and CV_Assert put into the programs are relative to the
# source or build folder, so that no installed program names either.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/="
                    "-fmacro-prefix-map=${PROJECT_BINARY_DIR}/=")

if(QUILL_SANITIZE)
    # Applied to the whole tree so that tests, fakes and libraries share one instrumented runtime.
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Adds the current folder's subsystem subfolders (posix, text, trust, http, json, app, window,
# service) that exist, leaving out the parts that are switched off.
function(quill_add_subsystem_folders)
    foreach(part posix text trust http json app window service)
        if((part STREQUAL "app" OR part STREQUAL "window") AND NOT QUILL_BUILD_APP)
            continue()
        endif()
        if(part STREQUAL "service" AND NOT QUILL_BUILD_SERVICE)
            continue()
        endif()
        if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${part}/CMakeLists.txt")
            add_subdirectory(${part})
        endif()
    endforeach()
endfunction()
