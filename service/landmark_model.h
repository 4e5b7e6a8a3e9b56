// The 68-point landmark model, read from dlib's model file without dlib's stream reader.
//
// dlib reads the file's 16 million numbers one stream call at a time into 120,000 separately
// allocated leaves: about half a second of CPU at every start, which on a busy machine became
// seconds before the first face check could be answered. This decodes the same bytes into one
// block of leaves, checks that every index in the model stays inside what it
// indexes (dlib trusts the file), and predicts with dlib's own steps in dlib's order, so the points
// are the ones dlib's predictor gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dlib/image_processing/full_object_detection.h>
#include <dlib/image_processing/shape_predictor.h>

namespace quill::service {

class LandmarkModel {
  public:
    // Reads a model file in dlib's binary format for its shape predictor (version 1), through a
    // window of `windowBytes`. A message when it cannot be read or does not hold a consistent
    // model; `model` is then unchanged.
    static std::optional<std::string> Read(const std::string& path, LandmarkModel& model,
                                           std::size_t windowBytes = std::size_t{1} << 20);
    static std::optional<std::string> Parse(std::string_view bytes, LandmarkModel& model);

    unsigned long NumParts() const { return static_cast<unsigned long>(initialShape_.size() / 2); }

    // The landmarks of the face in `rect`, as dlib's shape_predictor finds them.
    template <class Image>
    dlib::full_object_detection operator()(const Image& image, const dlib::rectangle& rect) const {
        dlib::matrix<float, 0, 1> shape = initialShape_;
        const std::size_t numbers = static_cast<std::size_t>(initialShape_.size());
        std::vector<float> features;
        for (std::size_t level = 0; level < forests_.size(); ++level) {
            dlib::impl::extract_feature_pixel_values(image, rect, shape, initialShape_,
                                                     anchors_[level], deltas_[level], features);
            for (const Tree& tree : forests_[level]) {
                // dlib's regression tree: a full binary tree stored level by level, each split
                // comparing the difference of two features with its threshold.
                const Split* splits = splits_.data() + tree.firstSplit;
                std::uint32_t node = 0;
                while (node < tree.splits) {
                    const Split& split = splits[node];
                    node = features[split.first] - features[split.second] > split.threshold
                               ? 2 * node + 1
                               : 2 * node + 2;
                }
                const float* leaf =
                    leaves_.data() + tree.firstLeaf + std::size_t{node - tree.splits} * numbers;
                for (long i = 0; i < shape.size(); ++i) {
                    shape(i) += leaf[i];
                }
            }
        }
        const dlib::point_transform_affine toImage = dlib::impl::unnormalizing_tform(rect);
        std::vector<dlib::point> parts(NumParts());
        for (unsigned long i = 0; i < parts.size(); ++i) {
            parts[i] = toImage(dlib::impl::location(shape, i));
        }
        return dlib::full_object_detection(rect, parts);
    }

  private:
    template <class Source>
    static std::optional<std::string> ParseFrom(Source& in, LandmarkModel& model);

    struct Split {
        std::uint32_t first;  // the features compared
        std::uint32_t second;
        float threshold;
    };
    struct Tree {
        std::size_t firstSplit;  // in splits_
        std::uint32_t splits;    // and splits + 1 leaves
        std::size_t firstLeaf;   // in leaves_, each leaf a whole shape's worth of numbers
    };

    dlib::matrix<float, 0, 1> initialShape_;
    // One forest per level of the cascade, with the feature pixels it compares: each is a
    // landmark of the current shape (`anchors_`) plus an offset (`deltas_`).
    std::vector<std::vector<Tree>> forests_;
    std::vector<Split> splits_;
    // Every leaf of every tree in one block: 65 MB that would otherwise be 120,000 allocations.
    std::vector<float> leaves_;
    std::vector<std::vector<unsigned long>> anchors_;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas_;
};

}  // namespace quill::service
