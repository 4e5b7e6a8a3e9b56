# dlib's face recognition network, to judge merged pictures in tests and benchmarks. Its file
# is not part of the project; tests that need it skip when it is absent.
set(QUILL_SHARED_MODELS_DIR "${CMAKE_SOURCE_DIR}/../shared/models" CACHE PATH
    "Folder with dlib_face_recognition_resnet_model_v1.dat")
if(NOT TARGET quill_face_identity)
    find_package(dlib REQUIRED)
    add_library(quill_face_identity STATIC "${PROJECT_SOURCE_DIR}/tests/service/face_identity.cpp")
    target_include_directories(quill_face_identity PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_definitions(quill_face_identity PRIVATE
        QUILL_SHARED_MODELS_DIR="${QUILL_SHARED_MODELS_DIR}")
    target_link_libraries(quill_face_identity PUBLIC quill_service opencv_core
        PRIVATE dlib::dlib opencv_imgproc quill_options)
    # The network runs in every build type at a usable speed only when optimised. Its code is
    # dlib's; instrumenting it for the sanitizers costs over twenty minutes of compiling and
    # tests nothing of ours.
    set(identity_options -O2)
    if(QUILL_SANITIZE)
        list(APPEND identity_options -fno-sanitize=address,undefined)
    endif()
    set_source_files_properties("${PROJECT_SOURCE_DIR}/tests/service/face_identity.cpp"
        PROPERTIES COMPILE_OPTIONS "${identity_options}")
endif()
