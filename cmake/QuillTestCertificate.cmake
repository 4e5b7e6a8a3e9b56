# quill_test_certificate(<name> <cert-variable> <key-variable>)
#
# A self-signed leaf certificate for 127.0.0.1 and localhost with its key, made once in the build
# folder when the build is configured, for tests and benchmarks that run a server from files.
# It is shaped like the one the face service makes for each user.
function(quill_test_certificate name cert_var key_var)
    set(dir "${CMAKE_BINARY_DIR}/test-certificates")
    set(cert "${dir}/${name}.crt")
    set(key "${dir}/${name}.key")
    if(NOT EXISTS "${cert}" OR NOT EXISTS "${key}")
        file(MAKE_DIRECTORY "${dir}")
        execute_process(
            COMMAND openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                    -sha256 -days 3650 -subj "/CN=Quillmere test ${name}"
                    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
                    -addext "basicConstraints=critical,CA:FALSE"
                    -addext "keyUsage=critical,digitalSignature"
                    -addext "extendedKeyUsage=serverAuth"
                    -keyout "${key}" -out "${cert}"
            RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "could not make the test certificate ${cert} (is openssl installed?)")
        endif()
    endif()
    set(${cert_var} "${cert}" PARENT_SCOPE)
    set(${key_var} "${key}" PARENT_SCOPE)
endfunction()
