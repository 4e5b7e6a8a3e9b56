// Build step: writes a C++ source file holding dlib's frontal face detector already serialized.
// dlib keeps it compressed in its header and spends about 0.35 s of CPU unpacking it at every
// start; the bytes written here load in a few milliseconds.
//   embed_face_detector OUTPUT.cpp
#include <cstdio>
#include <fstream>
#include <sstream>

#include <dlib/image_processing/frontal_face_detector.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: embed_face_detector OUTPUT.cpp\n");
        return 2;
    }
    std::ostringstream serialized;
    dlib::serialize(dlib::get_frontal_face_detector(), serialized);
    const std::string bytes = serialized.str();

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Written by embed_face_detector at build time: dlib's frontal face detector, "
           "serialized.\n"
           "#include \"service/embedded_face_detector.h\"\n\n"
           "namespace quill::service {\n"
           "const unsigned char kFrontalFaceDetector[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 24 == 0 ? "\n" : "")
            << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    out << "\n};\nconst std::size_t kFrontalFaceDetectorSize = " << bytes.size() << ";\n"
        << "}  // namespace quill::service\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "embed_face_detector: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
