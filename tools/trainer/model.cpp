/*
 * Holds the trainer's float network and moves it between random weights, engine network files and
 * checkpoints. Feature weights are stored as per-bucket rows plus one shared factor row per
 * feature, and every function that changes either ends with Merge to rebuild their sum. Forward
 * and UnitTerms read bucketed and factor directly in double precision. The endgame-unit mask is
 * derived purely from output weights, so freeing a unit means writing weights that EndgameUnits
 * will later recognise. Checkpoints store a tag, the step, the epoch, then the raw float arrays
 * and Adam moments in one fixed order that saving and loading share.
 */
#include "model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace TRAINER {

namespace {

constexpr char CHECKPOINT_MAGIC[8] = {'V', 'S', 'T', 'R', 'C', 'K', 'P', '1'};

// Bytes are copied as they lie in memory, so checkpoints assume the same float format and byte
// order on both ends.
template <typename T> void Put(std::string& out, const T* data, std::size_t count) {
    out.append(reinterpret_cast<const char*>(data), count * sizeof(T));
}

// False on a short read, which the callers report as a wrong-sized file.
template <typename T> bool Get(std::ifstream& in, T* data, std::size_t count) {
    return bool(in.read(reinterpret_cast<char*>(data), std::streamsize(count * sizeof(T))));
}

} // namespace

// Every array is sized at construction and zero-filled, so loading can read straight into it.
Model::Model()
    : bucketed(std::size_t(ROWS) * HIDDEN), factor(std::size_t(INPUTS) * HIDDEN), merged(std::size_t(ROWS) * HIDDEN),
      bias(HIDDEN), outW(std::size_t(OUT_BUCKETS) * 2 * HIDDEN), outB(OUT_BUCKETS) {}

// bucketed starts at zero, so every king bucket starts with the same row, the shared factor.
// Output weights are drawn within plus or minus 1 / sqrt(HIDDEN).
void Model::Randomise(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> feature(-0.1f, 0.1f);
    std::uniform_real_distribution<float> output(-1.0f / std::sqrt(float(HIDDEN)), 1.0f / std::sqrt(float(HIDDEN)));
    std::fill(bucketed.begin(), bucketed.end(), 0.0f);
    for (float& w : factor) w = feature(rng);
    std::fill(bias.begin(), bias.end(), 0.0f);
    for (float& w : outW) w = output(rng);
    std::fill(outB.begin(), outB.end(), 0.0f);
    Merge();
}

void Model::Merge() {
    for (int r = 0; r < ROWS; ++r) {
        const float* b = &bucketed[std::size_t(r) * HIDDEN];
        // Rows are bucket-major, row = bucket * INPUTS + feature, so r % INPUTS picks the shared
        // row of the same feature.
        const float* f = &factor[std::size_t(r % INPUTS) * HIDDEN];
        float* m = &merged[std::size_t(r) * HIDDEN];
        for (int j = 0; j < HIDDEN; ++j) m[j] = b[j] + f[j];
    }
}

void Model::UnitTerms(const Features& features, int side, double* terms) const {
    const float* weights = &outW[OutRow(features.outputBucket, side)];
    for (int j = 0; j < HIDDEN; ++j) {
        double acc = bias[j];
        for (int i = 0; i < features.count; ++i) {
            const int row = features.rows[side][i];
            acc += double(bucketed[std::size_t(row) * HIDDEN + j]) + factor[std::size_t(row % INPUTS) * HIDDEN + j];
        }
        const double a = std::clamp(acc, 0.0, 1.0);
        terms[j] = a * a * weights[j];
    }
}

// The output bias of the position's bucket plus the terms of both perspectives. Side 0 uses
// rows[0] and the first half of that bucket's output weights.
double Model::Forward(const TrainPos& pos) const {
    Features features;
    ExtractFeatures(pos, features);
    double out = outB[features.outputBucket];
    std::array<double, HIDDEN> terms;
    for (int side = 0; side < 2; ++side) {
        UnitTerms(features, side, terms.data());
        for (const double t : terms) out += t;
    }
    return out;
}

// A unit with zero output weights in every bucket does not count, since it must also have a
// non-zero weight in bucket 0.
std::vector<uint8_t> EndgameUnits(const Model& model) {
    std::vector<uint8_t> endgame(HIDDEN, 0);
    auto weight = [&](int bucket, int side, int j) { return model.outW[OutRow(bucket, side) + j]; };
    for (int j = 0; j < HIDDEN; ++j) {
        bool others = false;
        for (int b = 1; b < OUT_BUCKETS; ++b) others = others || weight(b, 0, j) != 0.0f || weight(b, 1, j) != 0.0f;
        endgame[j] = !others && (weight(0, 0, j) != 0.0f || weight(0, 1, j) != 0.0f);
    }
    return endgame;
}

// At most 200000 draws are made to find up to 10000 positions outside bucket 0. Contributions of
// the two perspectives are added before taking the magnitude, so a unit whose halves cancel counts
// as little used.
double FreeEndgameUnits(Model& model, const std::vector<TrainPos>& positions, int count, uint64_t seed,
                        std::vector<uint8_t>& endgame) {
    // Each unit's summed |contribution| to the output over a sample of larger-bucket positions.
    std::vector<double> use(HIDDEN, 0.0), terms(HIDDEN), contribution(HIDDEN);
    std::mt19937_64 rng(seed);
    Features f;
    int sampled = 0;
    for (int tries = 0; !positions.empty() && tries < 200000 && sampled < 10000; ++tries) {
        ExtractFeatures(positions[rng() % positions.size()], f);
        if (f.outputBucket == 0) continue;
        ++sampled;
        std::fill(contribution.begin(), contribution.end(), 0.0);
        for (int side = 0; side < 2; ++side) {
            model.UnitTerms(f, side, terms.data());
            for (int j = 0; j < HIDDEN; ++j) contribution[j] += terms[j];
        }
        for (int j = 0; j < HIDDEN; ++j) use[j] += std::fabs(contribution[j]);
    }
    std::vector<int> order;
    for (int j = 0; j < HIDDEN; ++j)
        if (!endgame[j]) order.push_back(j);
    // Least used first; the stable sort breaks ties by lower index. If fewer non-endgame units
    // remain than count, all of them are taken, and a negative count frees none.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return use[a] < use[b]; });
    order.resize(std::min<std::size_t>(order.size(), std::size_t(std::max(count, 0))));

    // Small weights keep the unit's accumulator inside the activation's slope for a few pieces;
    // the output weights stay at least a quantisation step, or the unit would read back unused.
    std::uniform_real_distribution<float> feature(-0.25f, 0.25f), output(0.02f, 0.05f);
    double freed = 0, total = 0;
    // The total covers every unit. Existing endgame units contribute nothing to it, because their
    // output weights outside bucket 0 are zero.
    for (double u : use) total += u;
    for (const int j : order) {
        freed += use[j];
        endgame[j] = 1;
        // Bucket rows are zeroed and the shared rows redrawn, so the unit reacts the same in every
        // king bucket.
        for (int r = 0; r < ROWS; ++r) model.bucketed[std::size_t(r) * HIDDEN + j] = 0.0f;
        for (int i = 0; i < INPUTS; ++i) model.factor[std::size_t(i) * HIDDEN + j] = feature(rng);
        model.bias[j] = 0.25f;
        for (int b = 0; b < OUT_BUCKETS; ++b)
            for (int side = 0; side < 2; ++side) {
                const float magnitude = output(rng);
                // Zero outside bucket 0 and a random sign inside it: exactly the pattern
                // EndgameUnits looks for.
                model.outW[OutRow(b, side) + j] = b ? 0.0f : rng() & 1 ? magnitude : -magnitude;
            }
    }
    model.Merge();
    // Zero when nothing was sampled, for example with no positions outside bucket 0.
    return total > 0 ? freed / total : 0.0;
}

void ReadNetwork(Model& model, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be opened");
    // The buffer covers the whole file including the filler. The loops below consume only the
    // model's arrays, and the trailing filler is ignored.
    std::vector<int16_t> values(NETWORK_FILE_BYTES / sizeof(int16_t));
    // The peek rejects files longer than expected; the failed read rejects shorter ones.
    if (!Get(in, values.data(), values.size()) || in.peek() != std::ifstream::traits_type::eof())
        throw std::runtime_error(path + ": not a network file of " + std::to_string(NETWORK_FILE_BYTES) + " bytes");
    constexpr float QA = NNUE::QA, QB = NNUE::QB;
    const int16_t* v = values.data();
    for (float& w : model.bucketed) w = float(*v++) / QA;
    std::fill(model.factor.begin(), model.factor.end(), 0.0f);
    for (float& b : model.bias) b = float(*v++) / QA;
    for (float& w : model.outW) w = float(*v++) / QB;
    // Output biases are divided by both scales, because in the quantised sum they meet products of
    // feature and output weights.
    for (float& b : model.outB) b = float(*v++) / (QA * QB);
    model.Merge();
}

// The stream is closed at the end of the inner scope, before the rename. An unfinished write
// therefore never replaces an existing checkpoint.
void SaveCheckpoint(const Checkpoint& state, const std::string& path) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error(temp + ": cannot be created");
        std::string head(CHECKPOINT_MAGIC, sizeof CHECKPOINT_MAGIC);
        Put(head, &state.step, 1);
        const int64_t epoch = state.epoch;
        Put(head, &epoch, 1);
        out.write(head.data(), std::streamsize(head.size()));
        const Model& m = state.model;
        for (const std::vector<float>* part : {&m.bucketed, &m.factor, &m.bias, &m.outW, &m.outB, &state.m, &state.v})
            out.write(reinterpret_cast<const char*>(part->data()), std::streamsize(part->size() * sizeof(float)));
        // A failed write leaves the stream's error state set, so checking flush here also catches
        // earlier failed writes.
        if (!out.flush()) throw std::runtime_error(temp + ": write failed");
    }
    std::filesystem::rename(temp, path);
}

void LoadCheckpoint(Checkpoint& state, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be opened");
    char magic[sizeof CHECKPOINT_MAGIC];
    int64_t epoch = 0;
    if (!Get(in, magic, sizeof magic) || std::memcmp(magic, CHECKPOINT_MAGIC, sizeof magic) != 0)
        throw std::runtime_error(path + ": not a trainer checkpoint");
    // The moments are sized before reading, so together with the model's fixed sizes the expected
    // file length is fixed. The end-of-file test rejects both short and long files.
    state.m.resize(PARAM_COUNT);
    state.v.resize(PARAM_COUNT);
    Model& m = state.model;
    bool ok = Get(in, &state.step, 1) && Get(in, &epoch, 1);
    for (std::vector<float>* part : {&m.bucketed, &m.factor, &m.bias, &m.outW, &m.outB, &state.m, &state.v})
        ok = ok && Get(in, part->data(), part->size());
    if (!ok || in.peek() != std::ifstream::traits_type::eof()) throw std::runtime_error(path + ": truncated or wrong size");
    // The epoch is applied only after the whole file has been read and checked.
    state.epoch = int(epoch);
    m.Merge();
}

} // namespace TRAINER
