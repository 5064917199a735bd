// dlib's own frontal face detector and 68-point shape predictor on a raw RGB picture, as dlib's
// face landmark example runs them: one line "face LEFT TOP RIGHT BOTTOM" per face, then its 68 points,
// one "X Y" line each.
//   dlib_faces MODEL RAW W H
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: dlib_faces MODEL RAW W H\n");
        return 2;
    }
    const long w = std::atol(argv[3]), h = std::atol(argv[4]);
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (w <= 0 || h <= 0 || raw.size() != size_t(w * h * 3)) {
        std::fprintf(stderr, "the picture is not %ld x %ld RGB\n", w, h);
        return 1;
    }
    dlib::array2d<dlib::rgb_pixel> img(h, w);
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x) {
            const unsigned char* p = &raw[size_t((y * w + x) * 3)];
            img[y][x] = dlib::rgb_pixel(p[0], p[1], p[2]);
        }
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor sp;
    dlib::deserialize(argv[1]) >> sp;
    for (const dlib::rectangle& box : detector(img)) {
        std::printf("face %ld %ld %ld %ld\n", box.left(), box.top(), box.right(), box.bottom());
        const dlib::full_object_detection shape = sp(img, box);
        for (unsigned i = 0; i < shape.num_parts(); ++i) std::printf("%ld %ld\n", shape.part(i).x(), shape.part(i).y());
    }
    return 0;
}
