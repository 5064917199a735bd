// A full-size SD 1.5 layout from random weights, the engine beside PyTorch in the same run and at
// the same thread count: one UNet call (batch 2), one KL decode, one 77-token prompt through the
// CLIP-L text tower, and a whole picture (Euler, cfg 7) through the public API from a checkpoint
// file in the original tensor names. The engine runs with F16 weights and with BF16 weights (the
// BF16 weight type at load); PyTorch 1.13 (bench/sd15_job_torch_peer.py) in float32 (with OpenMP's
// threads spinning and passive), with bfloat16 weights and under bfloat16 autocast. Every case runs
// in a process of its own, so the peak resident memory in the table is the case's own. Last, per
// engine row, "ratio <case> <runner>: x of torch F32, y of torch BF16" against the faster PyTorch
// row of each precision.
//
// The checkpoint (F16, about 2 GiB) is written once into --dir (default $TMPDIR/sd15-job) and reused.
// --latent and --steps lower the picture size and the step count on a busy machine; the output
// says what ran.
//
// bench_sd15_job [--dir DIR] [--latent CELLS] [--steps N] [--repeats N] [--job-repeats N]
//                [--threads T] [--peer-modes f32,bf16,autocast] [--cases unet,decode,prompt,job]
//                [--unet-conv default,im2col,direct] [--no-job] [--no-peer]
//
// --peer-modes picks the PyTorch precisions (PyTorch's bfloat16 convolutions are slow on processors
// without BF16 instructions); --cases the rows (a busy machine can take the job apart); --unet-conv
// the engine's UNet call with its own choice of convolution route per shape, with every convolution
// unfolded (im2col) or with every convolution direct, one row each.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../ggml/src/ggml-cpu/kernels.h"
#include "api/sd_api.h"
#include "bench_runner_util.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/diffusion/unet.h"
#include "model/te/clip.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_io/writers/model_writers.h"
#include "runtime/random_generators.h"

namespace {

const char* const kUnetPrefix = "model.diffusion_model";
const char* const kVaePrefix  = "first_stage_model";
const char* const kClipPrefix = "cond_stage_model.transformer.text_model";

struct JobOptions {
    std::string dir;
    int latent      = 64;
    int steps       = 20;
    int repeats     = 3;
    int job_repeats = 1;
    int threads     = 8;
    bool job        = true;
    bool peer       = true;
};

// One measured row of the table.
struct Row {
    std::string what, runner;
    bool ok     = false;
    double best = 0.0, mean = 0.0, peak_mib = 0.0, load = 0.0, buffer_mib = 0.0;  // buffer: the engine's
    int n       = 0;
};

// The tensors of the three networks in the original names, matrices and convolutions as `type`.
String2TensorStorage sd15_catalogue(ggml_type type) {
    String2TensorStorage all;
    auto add = [&](const std::map<std::string, ggml_tensor*>& t) {
        for (auto& [name, ts] : bench_runner::f16_catalogue(t)) {
            if (ts.type == GGML_TYPE_F16) ts.type = type;
            all[name] = ts;
        }
    };
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    std::map<std::string, ggml_tensor*> t;
    {
        UNetModelRunner unet(cpu, {}, kUnetPrefix, VERSION_SD1, nullptr);
        unet.collect_param_tensors(t, kUnetPrefix);
        add(t);
    }
    t.clear();
    {
        AutoEncoderKL vae(cpu, {}, kVaePrefix, false, VERSION_SD1, nullptr);
        vae.get_param_tensors(t);
        add(t);
    }
    t.clear();
    {
        CLIPTextModelRunner clip(cpu, {}, kClipPrefix);
        clip.get_param_tensors(t, kClipPrefix);
        add(t);
    }
    ggml_backend_free(cpu);
    return all;
}

// Writes the F16 checkpoint tensor by tensor (values uniform in [-0.02, 0.02]); false with a line on
// stderr when it cannot.
bool write_checkpoint(const std::string& path) {
    const String2TensorStorage catalogue = sd15_catalogue(GGML_TYPE_F16);
    std::vector<TensorWritePlan> plans;
    for (const auto& [name, ts] : catalogue) {
        TensorWritePlan p;
        p.name   = name;
        p.type   = ts.type;
        p.n_dims = ts.n_dims;
        for (int i = 0; i < ts.n_dims; ++i) p.ne[i] = ts.ne[i];
        plans.push_back(p);
    }
    GGUFStreamingWriter writer;
    std::string err;
    if (!writer.write_metadata(path, plans, &err)) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), err.c_str());
        return false;
    }
    {
        std::fstream out(writer.staging_path(), std::ios::in | std::ios::out | std::ios::binary);
        uint32_t s = 11;
        std::vector<float> v;
        std::vector<ggml_fp16_t> h;
        for (size_t i = 0; i < plans.size() && out; ++i) {
            const int64_t n = static_cast<int64_t>(plans[i].nbytes() / ggml_type_size(plans[i].type));
            v.resize(static_cast<size_t>(n));
            for (float& e : v) {
                s = s * 1664525u + 1013904223u;
                e = (static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f) * 0.02f;
            }
            const void* data = v.data();
            if (plans[i].type == GGML_TYPE_F16) {
                h.resize(v.size());
                ggml_fp32_to_fp16_row(v.data(), h.data(), n);
                data = h.data();
            }
            if (!writer.write_tensor(out, i, data, plans[i].nbytes(), &err)) break;
        }
    }
    if (!err.empty() || !writer.commit(&err)) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), err.c_str());
        return false;
    }
    return true;
}

// One piece of an engine case: `repeats` calls (after a first) on a runner over resident random
// weights of `type`, the runner made by `make` from the catalogue of the tensors under `prefix`.
template <class Runner>
bool time_resident(const JobOptions& o, ggml_type type, const char* prefix, bench_runner::CallTimes& times,
                   const std::function<std::unique_ptr<Runner>(ggml_backend_t, const String2TensorStorage&,
                                                               const std::shared_ptr<DeviceResidencyManager>&)>& make,
                   const std::function<void(Runner&, bench_runner::TensorMap&)>& collect,
                   const std::function<bool(Runner&)>& call) {
    bench_runner::CpuBench cpu(o.threads);
    String2TensorStorage catalogue;
    for (const auto& [name, ts] : sd15_catalogue(type)) {
        if (name.rfind(prefix, 0) == 0) catalogue[name] = ts;
    }
    auto weights                 = std::make_shared<bench_runner::ResidentWeights>();
    std::unique_ptr<Runner> r    = make(cpu.backend, catalogue, weights);
    ggml_backend_buffer_t buffer = bench_runner::alloc_random_resident(*r, cpu.backend, *weights,
                                                                       [&](auto& t) { collect(*r, t); });
    const bool ok = bench_runner::time_calls(o.repeats, [&] { return call(*r); }, times);
    r.reset();
    ggml_backend_buffer_free(buffer);
    return ok;
}

// The UNet's convolution route: its own choice, every convolution unfolded, or every one direct.
enum class UnetConv { Default, Im2col, Direct };

bool time_unet(const JobOptions& o, ggml_type type, UnetConv route, bench_runner::CallTimes& times) {
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(3);
    const sd::Tensor<float> x       = sd::randn({o.latent, o.latent, 4, 2}, rng);
    const sd::Tensor<float> context = sd::randn({768, 77, 2}, rng);
    const sd::Tensor<float> timesteps({2}, std::vector<float>{500.0f, 500.0f});
    const sd::Tensor<float> none;
    return time_resident<UNetModelRunner>(
        o, type, kUnetPrefix, times,
        [route](ggml_backend_t b, const String2TensorStorage& c, const std::shared_ptr<DeviceResidencyManager>& w) {
            auto r = std::make_unique<UNetModelRunner>(b, c, kUnetPrefix, VERSION_SD1, w);
            if (route != UnetConv::Default) r->conv2d_direct_min_positions = 0;
            r->conv2d_direct = route == UnetConv::Direct;
            return r;
        },
        [](UNetModelRunner& r, bench_runner::TensorMap& t) { r.collect_param_tensors(t, kUnetPrefix); },
        [&](UNetModelRunner& r) {
            return !r.compute(o.threads, x, timesteps, context, none, none, -1, {}, 0.0f, none, 1.0f).empty();
        });
}

bool time_decode(const JobOptions& o, ggml_type type, bench_runner::CallTimes& times) {
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(4);
    const sd::Tensor<float> z = sd::randn({o.latent, o.latent, 4, 1}, rng);
    return time_resident<AutoEncoderKL>(
        o, type, kVaePrefix, times,
        [](ggml_backend_t b, const String2TensorStorage& c, const std::shared_ptr<DeviceResidencyManager>& w) {
            return std::make_unique<AutoEncoderKL>(b, c, kVaePrefix, true, VERSION_SD1, w);
        },
        [](AutoEncoderKL& r, bench_runner::TensorMap& t) { r.get_param_tensors(t); },
        [&](AutoEncoderKL& r) {
            sd_tiling_params_t off{false, false, 0, 0, 0.5f, 0.0f, 0.0f, nullptr};
            return !r.decode(o.threads, z, off, false, false, false, true).empty();
        });
}

bool time_prompt(const JobOptions& o, ggml_type type, bench_runner::CallTimes& times) {
    std::vector<int> ids(77, 49407);
    ids[0] = 49406;
    for (int i = 1; i <= 12; ++i) ids[i] = (7919 + i * 613) % 49000 + 300;
    const sd::Tensor<int> tokens({77}, ids);
    return time_resident<CLIPTextModelRunner>(
        o, type, kClipPrefix, times,
        [](ggml_backend_t b, const String2TensorStorage& c, const std::shared_ptr<DeviceResidencyManager>& w) {
            return std::make_unique<CLIPTextModelRunner>(b, c, kClipPrefix, VIT_L_14, true, false, w);
        },
        [](CLIPTextModelRunner& r, bench_runner::TensorMap& t) { r.get_param_tensors(t, kClipPrefix); },
        [&](CLIPTextModelRunner& r) { return !r.compute(o.threads, tokens, 0, nullptr, 0, false, -1).empty(); });
}

// Whole pictures through the public API, the first one included (a job on a fresh context).
// `bf16`: BF16 weights at load; `bf16_products`: the context's bfloat16 products (F16 product weights
// rounded once by the model manager).
bool time_job(const JobOptions& o, const std::string& checkpoint, bool bf16, bool bf16_products, bench_runner::CallTimes& times) {
    sd_set_log_callback(bench_runner::log_warnings_to_stderr, nullptr);
    sd_set_progress_callback([](int, int, float, void*) {}, nullptr);  // no progress bars in the table
    sd_ctx_params_t cp;
    sd_ctx_params_init(&cp);
    cp.model_path = checkpoint.c_str();
    cp.n_threads  = o.threads;
    if (bf16) cp.wtype = SD_TYPE_BF16;
    cp.bf16_products = bf16_products;
    sd_ctx_t* ctx = new_sd_ctx(&cp);
    if (ctx == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", checkpoint.c_str(), sd_last_error());
        return false;
    }
    sd_img_gen_params_t gp;
    sd_img_gen_params_init(&gp);
    gp.prompt                               = "a lighthouse on a cliff at dusk, oil painting";
    gp.negative_prompt                      = "";
    gp.width                                = o.latent * 8;
    gp.height                               = o.latent * 8;
    gp.seed                                 = 42;
    gp.sample_params.sample_method          = EULER_SAMPLE_METHOD;
    gp.sample_params.scheduler              = DISCRETE_SCHEDULER;
    gp.sample_params.sample_steps           = o.steps;
    gp.sample_params.guidance.txt_cfg       = 7.0f;
    auto one = [&] {
        sd_image_t* images = nullptr;
        int count          = 0;
        const bool ok      = generate_image(ctx, &gp, &images, &count) && count == 1;
        if (!ok) std::fprintf(stderr, "picture failed: %s\n", sd_last_error());
        free_sd_images(images, count);
        return ok;
    };
    bool ok     = true;
    times.best  = 1e30;
    times.mean  = 0.0;
    for (int r = 0; r < o.job_repeats && ok; ++r) {
        const double t0 = bench_runner::now();
        ok              = one();
        const double s  = bench_runner::now() - t0;
        times.best      = std::min(times.best, s);
        times.mean += s / o.job_repeats;
    }
    free_sd_ctx(ctx);
    return ok;
}

// "| case | runner | best | mean | n | peak RSS | compute buffer | load |", or the case failed.
void print_row(const Row& r) {
    if (r.ok && r.buffer_mib > 0.0) {
        std::printf("| %s | %s | %.3f | %.3f | %d | %.0f | %.0f | %.1f |\n", r.what.c_str(), r.runner.c_str(), r.best,
                    r.mean, r.n, r.peak_mib, r.buffer_mib, r.load);
    } else if (r.ok) {
        std::printf("| %s | %s | %.3f | %.3f | %d | %.0f | | %.1f |\n", r.what.c_str(), r.runner.c_str(), r.best, r.mean,
                    r.n, r.peak_mib, r.load);
    } else {
        std::printf("| %s | %s | failed | | | | | |\n", r.what.c_str(), r.runner.c_str());
    }
    std::fflush(stdout);
}

// Runs `body` in a child process and reads its row back; the parent holds no threads or weights.
Row run_isolated(const std::string& what, const std::string& runner, int n,
                 const std::function<bool(bench_runner::CallTimes&)>& body) {
    Row row{what, runner};
    row.n = n;
    std::fflush(stdout);
    int fd[2];
    if (pipe(fd) != 0) return row;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        bench_runner::CallTimes t;
        sd_set_log_callback(bench_runner::log_compute_buffers, nullptr);
        bench_runner::compute_buffer_mib = 0.0;
        const bool ok = body(t);
        double msg[5] = {ok ? 1.0 : 0.0, t.best, t.mean, bench_runner::peak_rss_mib(), bench_runner::compute_buffer_mib};
        if (write(fd[1], msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) _exit(1);
        std::fflush(stdout);
        _exit(0);
    }
    close(fd[1]);
    double msg[5] = {0, 0, 0, 0, 0};
    const bool got = pid > 0 && read(fd[0], msg, sizeof msg) == static_cast<ssize_t>(sizeof msg);
    close(fd[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    row.ok       = got && msg[0] == 1.0;
    row.best     = msg[1];
    row.mean     = msg[2];
    row.peak_mib   = msg[3];
    row.buffer_mib = msg[4];
    row.load     = bench_runner::load_average();
    print_row(row);
    return row;
}

// One case of the PyTorch peer: its line "torch <case> <mode>: B s best, M s mean of N (first F s),
// peak RSS P MiB, load L" read back.
Row run_peer(const JobOptions& o, const std::string& what, const char* which, const char* mode, const char* label) {
    Row row{what, label};
    const bool job = !std::strcmp(which, "job");
    row.n          = job ? o.job_repeats : o.repeats;
    // PyTorch's float32 products run on OpenBLAS, whose own threads are held to the same count
    const std::string passive = std::strstr(label, "passive") ? "OMP_WAIT_POLICY=PASSIVE " : "";
    const std::string cmd = passive + "OPENBLAS_NUM_THREADS=" + std::to_string(o.threads) +
                            " /usr/bin/python3 " SD_BENCH_DIR "/sd15_job_torch_peer.py --case " + which +
                            " --mode " + mode + " --latent " + std::to_string(o.latent) + " --steps " +
                            std::to_string(o.steps) + " --repeats " + std::to_string(row.n) + " --threads " +
                            std::to_string(o.threads);
    std::fflush(stdout);
    FILE* p = popen(cmd.c_str(), "r");
    char line[512];
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
        const char* colon = std::strchr(line, ':');
        double first = 0.0;
        int n        = 0;
        if (colon && std::sscanf(colon + 1, " %lf s best, %lf s mean of %d (first %lf s), peak RSS %lf MiB, load %lf",
                                 &row.best, &row.mean, &n, &first, &row.peak_mib, &row.load) == 6) {
            row.ok = true;
        } else {
            std::fputs(line, stderr);
        }
    }
    if (p == nullptr || pclose(p) != 0) row.ok = false;
    print_row(row);
    return row;
}

// "ratio <case> <runner>: x of torch F32, y of torch BF16" for every engine row of a case beside a
// peer row: F32 the faster of PyTorch's float32 rows, BF16 of its bfloat16 weights and autocast.
void print_ratios(const std::vector<Row>& rows) {
    for (const Row& e : rows) {
        if (!e.ok || e.runner.rfind("drelm ", 0) != 0) continue;
        double f32 = 0.0, bf16 = 0.0;
        for (const Row& p : rows) {
            if (!p.ok || p.what != e.what || p.best <= 0.0) continue;
            if (p.runner.rfind("torch F32", 0) == 0 && (f32 == 0.0 || p.best < f32)) f32 = p.best;
            else if (p.runner.rfind("torch BF16", 0) == 0 && (bf16 == 0.0 || p.best < bf16)) bf16 = p.best;
        }
        std::string line;
        for (const auto& [peer, mode] : {std::pair{f32, "F32"}, std::pair{bf16, "BF16"}}) {
            if (peer <= 0.0) continue;
            char part[64];
            std::snprintf(part, sizeof part, "%s %.2f of torch %s", line.empty() ? "" : ",", e.best / peer, mode);
            line += part;
        }
        if (!line.empty()) std::printf("ratio %s %s:%s\n", e.what.c_str(), e.runner.substr(6).c_str(), line.c_str());
    }
    std::fflush(stdout);
}

std::string processor_name() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown processor";
}

}  // namespace

int main(int argc, char** argv) {
    JobOptions o;
    const char* tmp = std::getenv("TMPDIR");
    o.dir           = std::string(tmp && *tmp ? tmp : "/tmp") + "/sd15-job";
    std::string peer_modes = "f32,bf16,autocast";
    std::string cases      = "unet,decode,prompt,job";
    std::string unet_conv  = "default";
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) o.dir = argv[++i];
        else if (!std::strcmp(argv[i], "--peer-modes") && i + 1 < argc) peer_modes = argv[++i];
        else if (!std::strcmp(argv[i], "--cases") && i + 1 < argc) cases = argv[++i];
        else if (!std::strcmp(argv[i], "--unet-conv") && i + 1 < argc) unet_conv = argv[++i];
        else rest.push_back(argv[i]);
    }
    if (!bench_runner::parse_bench_options(
            static_cast<int>(rest.size()), rest.data(),
            {{"--latent", &o.latent}, {"--steps", &o.steps}, {"--repeats", &o.repeats},
             {"--job-repeats", &o.job_repeats}, {"--threads", &o.threads}},
            {{"--no-job", &o.job, false}, {"--no-peer", &o.peer, false}},
            "bench_sd15_job [--dir DIR] [--latent CELLS] [--steps N] [--repeats N] [--job-repeats N] "
            "[--threads T] [--peer-modes f32,bf16,autocast] [--cases unet,decode,prompt,job] "
            "[--unet-conv default,im2col,direct] [--no-job] [--no-peer]")) {
        return 2;
    }
    if (o.latent < 8 || o.latent > 128 || o.latent % 8 != 0 || o.steps < 1 || o.steps > 1000 || o.repeats < 1 ||
        o.job_repeats < 1 || o.threads < 1) {
        std::fprintf(stderr, "latent a multiple of 8 from 8 to 128, steps 1 to 1000, repeats >= 1, threads >= 1\n");
        return 2;
    }
    sd_set_log_callback(bench_runner::log_warnings_to_stderr, nullptr);
    const std::string checkpoint = o.dir + "/sd15-random-f16.gguf";
    std::error_code ec;
    std::filesystem::create_directories(o.dir, ec);
    if (!std::filesystem::exists(checkpoint)) {
        std::printf("writing %s\n", checkpoint.c_str());
        std::fflush(stdout);
        if (!write_checkpoint(checkpoint)) return 1;
    }

    const int px = o.latent * 8;
    std::printf("SD 1.5 full size, random weights; %s; kernel path %s; %d threads; load %.1f at start\n",
                processor_name().c_str(), ggml_cpu_kernels()->name, o.threads, bench_runner::load_average());
    std::printf("unet: batch 2, %dx%d latent, context 77x768; decode: %dx%d latent to %dx%d; prompt: 77 tokens; "
                "job: %dx%d, %d Euler steps, cfg 7, from %s\n",
                o.latent, o.latent, o.latent, o.latent, px, px, px, px, o.steps, checkpoint.c_str());
    std::fflush(stdout);

    const auto listed = [](const std::string& list, const char* item) {
        return ("," + list + ",").find(std::string(",") + item + ",") != std::string::npos;
    };
    struct Route {
        const char* name;
        UnetConv route;
    };
    std::vector<Route> unet_routes;
    for (const Route& r : {Route{"default", UnetConv::Default}, Route{"im2col", UnetConv::Im2col},
                           Route{"direct", UnetConv::Direct}}) {
        if (listed(unet_conv, r.name)) unet_routes.push_back(r);
    }
    if (unet_routes.empty()) {
        std::fprintf(stderr, "--unet-conv lists default, im2col and direct\n");
        return 2;
    }
    struct EngineCase {
        const char* what;
        const char* route;  // the UNet's convolution route, in the runner's label when not its own choice
        std::function<bool(ggml_type, bench_runner::CallTimes&)> body;
    };
    std::vector<EngineCase> pieces;
    for (const Route& r : unet_routes) {
        pieces.push_back({"unet call", r.route == UnetConv::Default ? nullptr : r.name,
                          [&o, r](ggml_type t, bench_runner::CallTimes& c) { return time_unet(o, t, r.route, c); }});
    }
    pieces.push_back({"decode", nullptr, [&](ggml_type t, bench_runner::CallTimes& c) { return time_decode(o, t, c); }});
    pieces.push_back({"prompt", nullptr, [&](ggml_type t, bench_runner::CallTimes& c) { return time_prompt(o, t, c); }});
    struct PeerMode {
        const char* mode;
        const char* label;
    };
    // Float32 also with OpenMP's threads passive: its products run on OpenBLAS's threads, which spinning
    // OpenMP threads keep from their cores on some shapes.
    const PeerMode modes[] = {{"f32", "torch F32"},
                              {"f32", "torch F32, passive threads"},
                              {"bf16", "torch BF16 weights"},
                              {"autocast", "torch BF16 autocast"}};
    std::vector<Row> rows;
    for (const char* which : {"unet", "decode", "prompt", "job"}) {
        const bool job = !std::strcmp(which, "job");
        if (!listed(cases, which) || (job && !o.job)) continue;
        const std::string what = job ? "job" : !std::strcmp(which, "unet") ? "unet call" : which;
        for (const bool bf16 : {false, true}) {
            const std::string label = bf16 ? "drelm BF16 weights" : "drelm F16 weights";
            if (job) {
                rows.push_back(run_isolated(what, label, o.job_repeats, [&](bench_runner::CallTimes& t) {
                    return time_job(o, checkpoint, bf16, false, t);
                }));
                if (!bf16) {
                    // the same file with the "bf16_products" key: the peak must stay the F16 job's
                    rows.push_back(run_isolated(what, label + ", bf16_products", o.job_repeats, [&](bench_runner::CallTimes& t) {
                        return time_job(o, checkpoint, false, true, t);
                    }));
                }
                continue;
            }
            for (const EngineCase& e : pieces) {
                if (e.what != what) continue;
                const std::string runner = e.route ? label + ", " + e.route : label;
                rows.push_back(run_isolated(what, runner, o.repeats, [&](bench_runner::CallTimes& t) {
                    return e.body(bf16 ? GGML_TYPE_BF16 : GGML_TYPE_F16, t);
                }));
            }
        }
        if (o.peer) {
            for (const PeerMode& m : modes) {
                if (!listed(peer_modes, m.mode)) continue;
                rows.push_back(run_peer(o, what, which, m.mode, m.label));
            }
        }
    }

    std::printf("\n| case | runner | best s | mean s | of | peak RSS MiB | compute buffer MiB | load after |\n|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows) print_row(r);
    print_ratios(rows);
    return 0;
}
