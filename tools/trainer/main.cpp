// Trains the engine's network from self-play game files and writes it in the engine's format.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "dataset.h"
#include "endgames.h"
#include "model.h"
#include "movegen.h"
#include "quantise.h"
#include "trainer.h"
#include "utils.h"

using namespace TRAINER;

namespace {

// IsOption finds an option by searching this text for a newline, two spaces, the option and a
// space. Each option line must keep that shape, and an option listed here that ParseArgs does not
// handle is rejected as a bad value.
constexpr const char* USAGE =
    "usage: vestrel_trainer [options] FILE.binpack...\n"
    "  --epochs N       passes over the data (20)\n"
    "  --batch N        positions per step (16384)\n"
    "  --lr X           peak learning rate (0.001)\n"
    "  --final-lr X     last learning rate as a share of the peak (0.03)\n"
    "  --warmup N       steps of linear warm-up (200)\n"
    "  --wdl X          share of the game result in the target (0.3)\n"
    "  --power X        loss exponent (2.5)\n"
    "  --decay X        AdamW weight decay (0.01)\n"
    "  --bucket-lr X    learning rate of the king buckets' own rows, a share of the rest's (1)\n"
    "  --mate-score CP  keep positions with a mate score, at +-CP centipawns (0: skip them)\n"
    "  --mate-pieces N  keep them only with at most N pieces on the board (32)\n"
    "  --endgames N     add N solved king and rook or queen against king positions, scored by the distance to mate (0)\n"
    "  --endgame-units N hidden units that serve positions of at most five pieces alone (0; those of --init or --resume stay)\n"
    "  --endgame-lr X   learning rate of those units as a multiple of the rest's (1)\n"
    "  --endgame-step CP raw centipawns the solved positions' score rises for each ply nearer the mate (30)\n"
    "  --endgame-raw W  fit the solved positions by W * (output - score / 400)^2 on the raw score (0: by the sigmoid loss)\n"
    "  --calibrate K    rescale each file's scores so that sigmoid(score / K) fits its results (0: as recorded)\n"
    "  --output-scale X multiply the exported output layer by X (1)\n"
    "  --fit-rounding N round the output layer to fit N sample positions per output bucket (8192; 0: nearest)\n"
    "  --valid X        share of whole games held out for validation (0.03)\n"
    "  --threads N      training threads (8)\n"
    "  --seed N         seed of the initial weights and the shuffles (1)\n"
    "  --out FILE       network written after every pass (vestrel-trained.nnue)\n"
    "  --checkpoint F   float state written after every pass (trainer.ckpt)\n"
    "  --resume F       continue from a checkpoint\n"
    "  --init FILE      start from the weights of an engine network file instead of random ones\n"
    "  --unscale-material 0|1  divide each score by the engine's material scale of its position (0)\n"
    "  --max-steps N    stop after N steps without writing anything (throughput run)\n";

// Raw scores of the solved endings at their longest mate, rising by the step (--endgame-step)
// for each ply nearer: inside the range where sigmoid(score / 400) still separates them.
constexpr int ENDGAME_ROOK_BASE = 500, ENDGAME_QUEEN_BASE = 800;

// Set by the signal handler and polled once per batch by the training loop.
std::atomic<bool> interrupted{false};

// Only records the request. The loop notices it after the current step and exits without writing,
// so the checkpoint file keeps the last completed pass.
void OnSignal(int) { interrupted.store(true); }

// Defaults match the values shown in parentheses in USAGE. config carries the loss, optimiser and
// endgame settings passed to Trainer and to the export checks.
struct Options {
    std::vector<std::string> files;
    int epochs = 20, batch = 16384, warmup = 200;
    double lr = 0.001, finalLr = 0.03, valid = 0.03;
    uint64_t seed = 1;
    // Zero means no limit. It counts the steps of this run, not the checkpointed step.
    long maxSteps = 0;
    // Zero exports with nearest rounding and no fitting sample.
    int fitRounding = 8192;
    // A mateTarget of zero skips positions with mate scores.
    int mateTarget = 0, matePieces = 32;
    long endgames = 0;
    int endgameUnits = 0, endgameStep = 30;
    // A calibrate of zero keeps each file's scores as recorded.
    double calibrate = 0, outputScale = 1;
    bool unscaleMaterial = false;
    std::string out = "vestrel-trained.nnue", checkpoint = "trainer.ckpt", resume, init;
    TrainConfig config;
};

// Whether the usage lists the option.
bool IsOption(const std::string& option) {
    // The trailing space makes the match exact. For example "--endgame" is not accepted, although
    // it begins "--endgames" and "--endgame-units".
    return std::string(USAGE).find("\n  " + option + " ") != std::string::npos;
}

// Succeeds only when strtod consumed the whole text and the result is finite, so "12x", an empty
// value, "inf" and "nan" are refused. value is written even when parsing fails.
bool ParseNumber(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value);
}

// What is wrong with the command line, or an empty string when nothing is.
std::string ParseArgs(int argc, char** argv, Options& o) {
    // Any argument not starting with "--" is a game file, wherever it appears. Every option takes
    // exactly one following value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            o.files.push_back(arg);
            continue;
        }
        if (!IsOption(arg)) return "unknown option " + arg;
        if (i + 1 >= argc) return arg + " needs a value";
        const char* value = argv[++i];
        double x = 0;
        const bool number = ParseNumber(value, x);
        // True for an integer in [lo, hi]. For example, "--epochs 2.5" fails the floor test and
        // "--epochs 0" fails the lower bound.
        auto whole = [&](double lo, double hi) { return number && x == std::floor(x) && x >= lo && x <= hi; };
        // Each numeric branch requires its range test. A value that fails it skips the remaining
        // comparisons and lands in the final else, so it is reported rather than ignored. String
        // options accept any value.
        if (arg == "--out") o.out = value;
        else if (arg == "--checkpoint") o.checkpoint = value;
        else if (arg == "--resume") o.resume = value;
        else if (arg == "--init") o.init = value;
        else if (arg == "--unscale-material" && whole(0, 1)) o.unscaleMaterial = x != 0;
        else if (arg == "--epochs" && whole(1, 100000)) o.epochs = int(x);
        else if (arg == "--batch" && whole(1, 1 << 22)) o.batch = int(x);
        else if (arg == "--warmup" && whole(0, 1e9)) o.warmup = int(x);
        else if (arg == "--threads" && whole(1, 192)) o.config.threads = int(x);
        else if (arg == "--seed" && whole(0, 1e15)) o.seed = uint64_t(x);
        else if (arg == "--mate-score" && whole(0, MAX_PLAIN_SCORE)) o.mateTarget = int(x);
        else if (arg == "--mate-pieces" && whole(2, 32)) o.matePieces = int(x);
        else if (arg == "--max-steps" && whole(1, 1e12)) o.maxSteps = long(x);
        else if (arg == "--endgames" && whole(0, 1e8)) o.endgames = long(x);
        else if (arg == "--endgame-units" && whole(0, HIDDEN)) o.endgameUnits = int(x);
        else if (arg == "--endgame-step" && whole(1, 100)) o.endgameStep = int(x);
        else if (arg == "--endgame-raw" && number && x >= 0 && x <= 100) o.config.solvedWeight = float(x);
        else if (arg == "--endgame-lr" && number && x > 0 && x <= 1e6) o.config.endgameRate = float(x);
        else if (arg == "--fit-rounding" && whole(0, 1 << 20)) o.fitRounding = int(x);
        else if (arg == "--lr" && number && x > 0) o.lr = x;
        else if (arg == "--final-lr" && number && x > 0 && x <= 1) o.finalLr = x;
        else if (arg == "--calibrate" && number && (x == 0 || (x >= 50 && x <= 4000))) o.calibrate = x;
        else if (arg == "--output-scale" && number && x > 0 && x <= 16) o.outputScale = x;
        else if (arg == "--valid" && number && x >= 0 && x < 1) o.valid = x;
        else if (arg == "--wdl" && number && x >= 0 && x <= 1) o.config.wdl = float(x);
        else if (arg == "--power" && number && x >= 1 && x <= 4) o.config.power = float(x);
        else if (arg == "--decay" && number && x >= 0 && x <= 10) o.config.weightDecay = float(x);
        else if (arg == "--bucket-lr" && number && x >= 0 && x <= 1) o.config.bucketRate = float(x);
        else return "bad value " + std::string(value) + " for " + arg;
    }
    // Only checked after all arguments, so option errors are reported first.
    if (o.files.empty()) return "no game files given";
    // A run starts from a checkpoint or from a network, not both.
    if (!o.resume.empty() && !o.init.empty()) return "--resume and --init exclude each other";
    // Empty means the command line is usable; main prints the usage for any other text.
    return "";
}

// Linear warm-up, then a cosine decay from the peak to its final share.
float LearningRate(const Options& o, uint64_t step, uint64_t total) {
    // Step 0 gets lr / warmup and step warmup - 1 gets the full peak. With warmup 200 and lr
    // 0.001, step 0 runs at 0.000005 and step 199 at 0.001. A warmup of 0 never enters this
    // branch, so there is no division by zero.
    if (step < uint64_t(o.warmup)) return float(o.lr * double(step + 1) / double(o.warmup));
    // Progress runs from 0 at the end of warm-up to 1 at total. When total is not past the
    // warm-up, the final rate is used straight away.
    const double progress = total > uint64_t(o.warmup) ? double(step - o.warmup) / double(total - o.warmup) : 1.0;
    // Clamping at 1 keeps any step beyond total at the final share instead of rising again along
    // the cosine.
    const double cosine = 0.5 * (1.0 + std::cos(M_PI * std::min(progress, 1.0)));
    // Halfway through, cosine is 0.5, so with finalLr 0.03 the rate is lr * 0.515. At the end
    // cosine is 0, giving lr * 0.03.
    return float(o.lr * (o.finalLr + (1.0 - o.finalLr) * cosine));
}

std::string Duration(double seconds) {
    // Rounded to the nearest second. For example, 3725 s prints "1h02m" and 125 s prints "2m05s".
    const long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ldh%02ldm", s / 3600, s / 60 % 60);
    else std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
    return text;
}

// Runs a step that may throw, printing the reason; false when it failed.
template <class Step> bool Reported(Step step) {
    // Only std::exception is caught; anything else still propagates out of main.
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return false;
    }
}

// Writes the network, its output layer rounded to fit the sample when there is one, and
// reports the written network's validation loss and how far its evaluation of the check
// positions is from the float model's.
void Export(const Model& model, const Options& o, const std::vector<TrainPos>& fitSample,
            const std::vector<TrainPos>& checkSample, const std::vector<TrainPos>& valid) {
    // The nearest rounding is measured before FitOutputRounding changes net in place. Its loss and
    // error are kept so both roundings can be printed side by side.
    QuantisedNetwork net = QuantiseNearest(model, o.outputScale);
    const double nearest = QuantisationError(net, model, checkSample.data(), checkSample.size(), o.outputScale);
    const double nearestLoss = ExportedLoss(net, valid.data(), valid.size(), o.config, o.outputScale);
    // With --fit-rounding 0 there is no sample, and the nearest rounding is what gets written.
    if (fitSample.empty()) {
        WriteNetwork(net, o.out);
        std::printf("written network: validation loss %.6f, %.1f cp (rms) from the float model\n", nearestLoss, nearest);
        return;
    }
    FitOutputRounding(net, model, fitSample.data(), fitSample.size(), o.outputScale);
    WriteNetwork(net, o.out);
    std::printf("written network: validation loss %.6f, %.1f cp (rms) from the float model; rounded to the nearest step "
                "%.6f, %.1f cp\n",
                ExportedLoss(net, valid.data(), valid.size(), o.config, o.outputScale),
                QuantisationError(net, model, checkSample.data(), checkSample.size(), o.outputScale), nearestLoss, nearest);
}

} // namespace

// Exit codes: 2 for a bad command line or endgame-unit request, 1 for load, save or empty-data
// failures, 130 when interrupted, 0 on success.
int main(int argc, char** argv) {
    Options o;
    if (const std::string error = ParseArgs(argc, argv, o); !error.empty()) {
        std::fprintf(stderr, "error: %s\n%s", error.c_str(), USAGE);
        return 2;
    }
    // The board tables are set up before any position is read or the endgames are solved, since
    // both go through the engine's board code.
    InitAttackTables();
    InitZobristKeys();

    std::vector<TrainPos> train, valid;
    LoadStats stats;
    // Shared by all files in order. Its value after loading becomes the first game number of the
    // solved positions and config.solvedFrom.
    uint32_t gameNumber = 0;
    const auto loadStart = std::chrono::steady_clock::now();
    if (!Reported([&] {
            for (const std::string& file : o.files) {
                // Remembering where this file's positions start lets calibration rescale only
                // them, each file with its own factor.
                const std::size_t trainStart = train.size(), validStart = valid.size();
                LoadFile(file, gameNumber, o.valid, o.seed, train, valid, stats,
                         {.mateTarget = o.mateTarget, .matePieces = o.matePieces, .unscaleMaterial = o.unscaleMaterial});
                if (o.calibrate == 0) continue;
                // A fitted scale of 0 means no fit was found, and the file's scores stay as
                // recorded.
                const double fitted = FitScoreScale(train.data() + trainStart, train.size() - trainStart, o.mateTarget);
                if (fitted == 0) continue;
                // With --calibrate 400 and a fitted 320 the factor is 1.25: a score of 100 becomes
                // 125, and sigmoid(125 / 400) equals the old sigmoid(100 / 320).
                const double factor = o.calibrate / fitted;
                RescaleScores(train.data() + trainStart, train.size() - trainStart, factor, o.mateTarget);
                // The validation part gets the factor fitted on the training part, so held-out
                // games do not influence their own scaling.
                RescaleScores(valid.data() + validStart, valid.size() - validStart, factor, o.mateTarget);
                std::printf("%s: results fit sigmoid(score / %.0f); scores scaled by %.3f\n", file.c_str(), fitted, factor);
            }
        }))
        return 1;
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
    // Describes how mate scores were treated, only for the summary line.
    const std::string mateUse = !o.mateTarget         ? "skipped"
                                : o.matePieces < 32 ? "kept with at most " + std::to_string(o.matePieces) + " pieces"
                                                    : "kept";
    std::printf("read %zu games, %zu positions in %.1f s: kept %zu (training %zu, validation %zu); skipped %zu in check and "
                "%zu captures or promotions; %zu mate scores (%s)\n",
                stats.games, stats.moves, loadSeconds, stats.kept, train.size(), valid.size(), stats.inCheck, stats.noisy,
                stats.mateScore, mateUse.c_str());
    // Solved positions are added after calibration, so they are never rescaled. They go only into
    // train, so the validation loss measures game positions alone.
    if (o.endgames) {
        const auto solveStart = std::chrono::steady_clock::now();
        const LoneKingTable rook = SolveLoneKing(ROOK), queen = SolveLoneKing(QUEEN);
        const std::vector<TrainPos> solved = LoneKingPositions(rook, queen, std::size_t(o.endgames), ENDGAME_ROOK_BASE,
                                                               ENDGAME_QUEEN_BASE, o.endgameStep, o.seed, gameNumber);
        // Marks where the solved positions' game numbers begin, so the trainer can tell them apart
        // from game positions.
        o.config.solvedFrom = gameNumber;
        train.insert(train.end(), solved.begin(), solved.end());
        std::printf("added %zu solved positions of king and rook or queen against king (longest mates %d and %d plies) "
                    "in %.1f s\n",
                    solved.size(), rook.longest, queen.longest,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - solveStart).count());
        if (o.config.solvedWeight > 0)
            std::printf("the solved positions are fitted on the raw score, weight %g\n", double(o.config.solvedWeight));
    }
    // Checked after the endgames are added, so a run whose files yield nothing can still train on
    // solved positions alone.
    if (train.empty()) {
        std::fputs("error: no training positions\n", stderr);
        return 1;
    }

    // Exactly one start applies, since ParseArgs refuses --init together with --resume. Only a
    // resume restores step and epoch; the other two start at zero.
    Checkpoint state;
    if (!Reported([&] {
            if (!o.init.empty()) {
                ReadNetwork(state.model, o.init);
                std::printf("starting from the network %s\n", o.init.c_str());
            } else if (o.resume.empty()) {
                state.model.Randomise(o.seed);
            } else {
                LoadCheckpoint(state, o.resume);
                std::printf("resumed from %s after pass %d (step %llu)\n", o.resume.c_str(), state.epoch,
                            static_cast<unsigned long long>(state.step));
            }
        }))
        return 1;

    // The rounding is fitted on training positions and checked on held-out ones.
    const std::vector<TrainPos> fitSample = o.fitRounding ? BucketSample(train, o.fitRounding, o.seed) : std::vector<TrainPos>();
    // The check sample is drawn from held-out positions, so the reported cp error is measured on
    // data the rounding was not fitted to.
    const std::vector<TrainPos> checkSample = BucketSample(valid, 4096, o.seed);

    // A finished checkpoint only needs its network written, for instance at another output scale.
    if (state.epoch >= o.epochs) {
        if (!Reported([&] { Export(state.model, o, fitSample, checkSample, valid); })) return 1;
        std::printf("the checkpoint holds all %d passes: network %s written\n", o.epochs, o.out.c_str());
        return 0;
    }

    // The handlers are installed only now, so an interrupt while loading or solving still ends the
    // program at once.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // The mask is read from the starting weights: units whose output weights are zero outside
    // bucket 0. A request below that count removes none.
    o.config.endgameUnits = EndgameUnits(state.model);
    const int endgameKept = int(std::count(o.config.endgameUnits.begin(), o.config.endgameUnits.end(), 1));
    // Only the shortfall is freed. For example, 16 requested with 10 kept frees 6 more.
    if (o.endgameUnits > endgameKept) {
        // A resumed run's Adam moments belong to the units' old role.
        if (!o.resume.empty()) {
            // Refused because resumed Adam moments belong to the units' old role.
            std::fprintf(stderr, "error: %s holds %d endgame units; more can be added only when a run starts\n",
                         o.resume.c_str(), endgameKept);
            return 2;
        }
        const double share = FreeEndgameUnits(state.model, train, o.endgameUnits - endgameKept, o.seed,
                                              o.config.endgameUnits);
        std::printf("freed %d hidden units for positions of at most five pieces (%.2f%% of the other positions' summed "
                    "unit contributions)\n",
                    o.endgameUnits - endgameKept, 100.0 * share);
    }
    if (endgameKept) std::printf("kept %d endgame units of the starting network\n", endgameKept);

    // Built only after the endgame mask is final, since the mask is part of the config it
    // receives.
    Trainer trainer(state, o.config);
    if (!o.init.empty())
        std::printf("validation loss of the starting network %.6f\n", trainer.MeanLoss(valid.data(), valid.size()));
    // Rounded up, so with 100000 positions and a batch of 16384 a pass has 7 steps, the last of
    // 1696 positions.
    const uint64_t stepsPerEpoch = (train.size() + o.batch - 1) / o.batch;
    // The schedule spans all passes from step 0. A resumed run continues from its checkpointed
    // step rather than restarting warm-up.
    const uint64_t totalSteps = stepsPerEpoch * uint64_t(o.epochs);
    const auto runStart = std::chrono::steady_clock::now();
    std::size_t positionsDone = 0;
    double lastTrain = 0, lastValid = 0;
    long steps = 0;
    double gradientSeconds = 0, stepSeconds = 0;

    for (int epoch = state.epoch + 1; epoch <= o.epochs; ++epoch) {
        // Seeded from the seed and the pass number, so a resumed run shuffles a given pass the
        // same way. The shuffle mixes solved positions in with game positions.
        std::mt19937_64 shuffle(o.seed * 1000003 + uint64_t(epoch));
        std::shuffle(train.begin(), train.end(), shuffle);
        double lossSum = 0;
        float lr = 0;
        for (std::size_t first = 0; first < train.size(); first += o.batch) {
            const std::size_t count = std::min<std::size_t>(o.batch, train.size() - first);
            // Reads state.step, the checkpointed counter, not the local steps, so the decay
            // carries over across resumes.
            lr = LearningRate(o, state.step, totalSteps);
            const auto t0 = std::chrono::steady_clock::now();
            // lossSum is later divided by train.size(), so the returned value is treated as a sum
            // over the batch. The batch size is the divisor.
            lossSum += trainer.AccumulateGradients(&train[first], count, double(count));
            const auto t1 = std::chrono::steady_clock::now();
            trainer.Step(lr);
            gradientSeconds += std::chrono::duration<double>(t1 - t0).count();
            stepSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
            positionsDone += count;
            ++steps;
            // Checked after a full step. state.epoch still names the previous pass, which is what
            // the checkpoint file holds.
            if (interrupted.load()) {
                std::printf("interrupted during pass %d: %s keeps the state after pass %d\n", epoch, o.checkpoint.c_str(),
                            state.epoch);
                // 130 is returned for SIGTERM as well as SIGINT.
                return 130;
            }
            // The throughput run stops at the first N steps of this run, writing neither
            // checkpoint nor network.
            if (o.maxSteps && steps >= o.maxSteps) {
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
                std::printf("throughput: %ld steps of %d positions in %.2f s: %.0f positions per second (%d threads); "
                            "%.1f ms per batch in gradients, %.1f ms in optimiser steps\n",
                            steps, o.batch, s, double(positionsDone) / s, o.config.threads,
                            1000 * gradientSeconds / double(steps), 1000 * stepSeconds / double(steps));
                return 0;
            }
        }
        // A mean per training position over the pass, with weights that changed during it.
        lastTrain = lossSum / double(train.size());
        lastValid = trainer.MeanLoss(valid.data(), valid.size());
        // Set before saving, so the checkpoint records this pass as completed and a resume starts
        // at the next one.
        state.epoch = epoch;
        if (!Reported([&] {
                // The checkpoint is written before the network. A failure in either stops the run
                // with status 1.
                SaveCheckpoint(state, o.checkpoint);
                Export(state.model, o, fitSample, checkSample, valid);
            }))
            return 1;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
        const double rate = double(positionsDone) / elapsed;
        // Estimated from the mean rate since the run began, which includes time spent on
        // validation and export.
        const double left = double(o.epochs - epoch) * double(train.size()) / rate;
        std::printf("pass %d/%d  train loss %.6f  validation loss %.6f  lr %.6f  %.0f pos/s  elapsed %s  left %s\n", epoch,
                    o.epochs, lastTrain, lastValid, lr, rate, Duration(elapsed).c_str(), Duration(left).c_str());
        std::fflush(stdout);
    }
    std::printf("done: %d passes, final train loss %.6f, validation loss %.6f; network %s, checkpoint %s\n", o.epochs,
                lastTrain, lastValid, o.out.c_str(), o.checkpoint.c_str());
    return 0;
}
