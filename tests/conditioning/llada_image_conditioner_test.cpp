// The LLaDA-Image conditioner on a small LLaDA2 model with small connectors against the PyTorch
// reference of tools/gen_llada_image_goldens.py (query tokens spliced over the appended padding
// ids, the projected context, the SigVQ tokens of the half-size reference picture mapped to
// -1..1); its prompt template and attention mask; the refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "conditioning/llada_image_conditioner.h"
#include "support/llm_test_util.h"
#include "support/log_capture.h"

namespace {

const std::string kTokenizer = std::string(SD_TEST_DATA_DIR) + "/te/llada_image/tokenizer.json";

// Parsed on the first call and kept for the whole program, so the references handed out by at()
// stay valid in every test.
const llm_test::Records& records() {
    static const llm_test::Records r = load_golden_records<double>("te/llada_image/embedder.txt");
    return r;
}

// Returns the reference's tensor entries, and without SigVQ leaves out the names that start with
// "sigvq.". Calling rfind with position 0 matches at the start of the name only.
String2TensorStorage catalogue(bool with_sigvq) {
    String2TensorStorage all = llm_test::catalogue(records()), out;
    for (const auto& [name, ts] : all) {
        if (with_sigvq || name.rfind("sigvq.", 0) != 0) out[name] = ts;
    }
    return out;
}

// An embedder on the reference's tensors with every runner filled by the reference's rule.
struct Model {
    explicit Model(bool with_sigvq)
        : backend(graph_test::make_cpu_backend()), manager(std::make_shared<graph_test::RecordingManager>()),
          embedder(backend.get(), catalogue(with_sigvq), "text_encoders.llm", "queryformer", "text_projection", "sigvq",
                   manager, TokenizerConfig(kTokenizer)) {
        // Keeps the returned buffer in the model, so the weights live as long as the runners that
        // read them.
        auto fill = [&](GGMLRunner& runner, const std::map<std::string, ggml_tensor*>& tensors) {
            buffers.emplace_back(clip_test::fill_runner(runner, tensors, manager.get(), llm_test::weight_values));
        };
        std::map<std::string, ggml_tensor*> t;
        embedder.llm->get_param_tensors(t, "text_encoders.llm");
        fill(*embedder.llm, t);
        // The map is reused, and without clearing it the next runner would be filled with the
        // previous runner's tensors as well.
        t.clear();
        embedder.query_former->get_param_tensors(t);
        fill(*embedder.query_former, t);
        t.clear();
        embedder.text_projection->get_param_tensors(t);
        fill(*embedder.text_projection, t);
        // The pointer is null when the catalogue has no SigVQ tensors, as in Model(false).
        if (embedder.sigvq) {
            t.clear();
            embedder.sigvq->get_param_tensors(t);
            fill(*embedder.sigvq, t);
        }
    }

    // Members are built in the order of declaration. The embedder is constructed from the backend
    // and the manager, so it has to stay below both.
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    LLaDAImageEmbedder embedder;
    std::vector<clip_test::BufferPtr> buffers;
};

// One model with all weights, built on first use and shared by several tests. Its manager's record
// of prepared runs keeps growing, so tests compare the count before and after a call and not
// against zero.
Model& model() {
    static Model m(true);
    return m;
}

// The records hold numbers as doubles, so the extents are converted back to integers before the
// tensor is built.
sd::Tensor<float> reference_picture() {
    std::vector<int64_t> shape;
    for (double v : records().at("ref_shape")) shape.push_back(static_cast<int64_t>(v));
    return sd::Tensor<float>(shape, llm_test::as_float(records().at("ref")));
}

// A blank prompt ends the sentence with a full stop, any other follows a colon. Only whitespace at
// the two ends goes: the double space and the tab inside "a  red\tfox" stay, and so do the bytes
// of the accented letters.
TEST(LLaDAImagePrompt, TemplateAroundTheTrimmedPrompt) {
    const std::string tail = "\n<role>ASSISTANT</role>\n<IMAGE1>";
    struct Row {
        const char* prompt;
        std::string text;
    };
    for (const Row& r : {Row{"", "<role>HUMAN</role> Generate an image." + tail},
                         Row{" \n\t\v\f\r ", "<role>HUMAN</role> Generate an image." + tail},
                         Row{"  a red fox \n", "<role>HUMAN</role> Generate an image: a red fox" + tail},
                         Row{"a  red\tfox", "<role>HUMAN</role> Generate an image: a  red\tfox" + tail},
                         Row{"\xc3\xa9t\xc3\xa9", "<role>HUMAN</role> Generate an image: \xc3\xa9t\xc3\xa9" + tail}}) {
        EXPECT_EQ(LLaDAImageEmbedder::prompt_text(r.prompt), r.text) << r.prompt;
    }
}

TEST(LLaDAImagePrompt, PromptTokensSeeEachOtherButNotTheQueries) {
    // Five prompt tokens and three query tokens give an 8 x 8 mask.
    const int64_t n = 5, q = 3, L = n + q;
    const sd::Tensor<float> m = LLaDAImageEmbedder::attention_mask(n, q);
    ASSERT_EQ(m.shape(), (std::vector<int64_t>{L, L}));
    // The key runs fastest. The first query token as seen by prompt token 0 is at(5, 0), index 0 *
    // 8 + 5 = 5.
    auto at = [&](int64_t key, int64_t query) { return m.values()[static_cast<size_t>(query * L + key)]; };
    uint32_t bits = 0;
    const float blocked = at(n, 0);
    // The bits are compared because the value has to be exact. The largest float is 0x7F7FFFFF, a
    // quarter of it lowers the exponent by two to 0x7E7FFFFF, and the sign bit makes that
    // 0xFE7FFFFF.
    std::memcpy(&bits, &blocked, sizeof bits);
    EXPECT_EQ(bits, 0xFE7FFFFFu);  // the largest float over 4, negated
    for (int64_t query = 0; query < L; ++query) {
        for (int64_t key = 0; key < L; ++key) {
            // Blocked only where a prompt token looks at a query token, 5 * 3 = 15 of the 64
            // places. Query tokens see the prompt and each other.
            const bool hidden = query < n && key >= n;
            EXPECT_EQ(at(key, query), hidden ? blocked : 0.0f) << key << " " << query;
        }
    }
}

TEST(LLaDAImageEmbedder, ContextMatchesTheReference) {
    Model& m = model();
    // The four runners ask for exactly the file's tensors, in the file's sizes.
    std::map<std::string, ggml_tensor*> tensors;
    m.embedder.get_param_tensors(tensors);
    const String2TensorStorage cat = catalogue(true);
    // Equal counts, together with every catalogue name being found below, prove that the two sets
    // of names are the same.
    EXPECT_EQ(tensors.size(), cat.size());
    for (const auto& [name, ts] : cat) {
        auto it = tensors.find(name);
        ASSERT_NE(it, tensors.end()) << name;
        EXPECT_EQ(ggml_nelements(it->second), ts.nelements()) << name;
    }
    struct Row {
        const char* name;
        const char* prompt;
        int threads;
    };
    // The second prompt is whitespace alone and takes the template's blank form. The thread counts
    // differ, and both rows have to meet the same tolerance.
    for (const Row& r : {Row{"fox", "  a red fox \n", 4}, Row{"empty", " \n ", 2}}) {
        SCOPED_TRACE(r.name);
        std::vector<int32_t> ids;
        ASSERT_TRUE(m.embedder.tokenizer->encode(LLaDAImageEmbedder::prompt_text(r.prompt), ids));
        // Checked apart from the context, so a tokenizer difference shows up as such and not
        // merely as wrong features.
        EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), llm_test::as_int(records().at(std::string("ids:") + r.name)));
        const int64_t n = static_cast<int64_t>(ids.size());

        ConditionerParams p;
        p.text               = r.prompt;
        const SDCondition c  = m.embedder.get_learned_condition(r.threads, p);
        // The caption features cover the prompt and the 256 query tokens.
        ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{40, n + 256}));
        // The reference keeps only some rows of the context, and the record lists which, so the
        // same rows are picked from the result before comparing.
        const auto rows = llm_test::as_int(records().at(std::string("rows:") + r.name));
        llm_test::expect_close(llm_test::select_rows(c.context.values(), 40, rows),
                               llm_test::as_float(records().at(std::string("context:") + r.name)), 1e-4f, r.name);
        EXPECT_TRUE(c.extra_tensors2.empty());  // SigVQ weights but no picture
        EXPECT_TRUE(c.vector.empty());
        EXPECT_TRUE(c.token_embeddings.empty());
        // All three runners have worked by now, and none may still hold an allocator in its
        // workspace once the call has returned.
        for (GGMLRunner* runner : {static_cast<GGMLRunner*>(m.embedder.llm.get()),
                                   static_cast<GGMLRunner*>(m.embedder.query_former.get()),
                                   static_cast<GGMLRunner*>(m.embedder.text_projection.get())}) {
            EXPECT_EQ(runner->workspace.allocator(), nullptr) << runner->describe();
        }
    }
}

TEST(LLaDAImageEmbedder, EditingAppendsTheSigVQTokensOfTheFirstPicture) {
    Model& m = model();
    const auto size = llm_test::as_int(records().at("size"));
    // A second, different picture is not read.
    sd::Tensor<float> other = reference_picture();
    // Inverts every value, so tokens made from this picture would miss the recorded ones.
    for (float& v : other.values()) v = 1.0f - v;
    const std::vector<sd::Tensor<float>> refs = {reference_picture(), other};
    ConditionerParams p;
    p.text       = "  a red fox \n";
    p.width      = size[0] + 1;  // 53 / 2 rounds toward zero, as 52 / 2
    p.height     = size[1];
    p.ref_images = &refs;
    const SDCondition c = m.embedder.get_learned_condition(4, p);
    // Half of 52 x 38 is 26 x 19 pixels: 6 x 4 patches of 4.
    ASSERT_EQ(c.extra_tensors2.size(), 1u);
    // The first 24 is the width of a token and the second the number of patches, 6 * 4. The
    // leftover pixels, 26 - 24 and 19 - 16, are dropped.
    ASSERT_EQ(c.extra_tensors2[0].shape(), (std::vector<int64_t>{24, 24, 1}));
    llm_test::expect_close(c.extra_tensors2[0].values(), llm_test::as_float(records().at("sigvq")), 1e-4f, "sigvq");
    // The same context record as in the run without pictures: the reference adds its own tokens
    // and leaves the text features unchanged.
    const auto rows = llm_test::as_int(records().at("rows:fox"));
    llm_test::expect_close(llm_test::select_rows(c.context.values(), 40, rows),
                           llm_test::as_float(records().at("context:fox")), 1e-4f, "context");
    EXPECT_EQ(m.embedder.sigvq->workspace.allocator(), nullptr);
}

TEST(LLaDAImageEmbedder, EditingWithoutSigVQWeightsIsRefusedBeforeAnyRun) {
    // A model of its own, because the shared one has the SigVQ weights.
    Model m(false);
    EXPECT_EQ(m.embedder.sigvq, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    m.embedder.get_param_tensors(tensors);
    EXPECT_EQ(tensors.size(), catalogue(false).size());
    const std::vector<sd::Tensor<float>> refs = {reference_picture()};
    ConditionerParams p;
    p.text       = "a red fox";
    p.width      = 64;
    p.height     = 64;
    p.ref_images = &refs;
    LogCapture logs;
    // The manager records each prepared run, so an unchanged count after the call shows that the
    // refusal came before any encoder started.
    const size_t runs_before = m.manager->prepared.size();
    EXPECT_TRUE(m.embedder.get_learned_condition(2, p).empty());
    EXPECT_EQ(logs.count("LLaDA-Image editing requires connectors with SigVQ weights", SD_LOG_ERROR), 1);
    EXPECT_EQ(m.manager->prepared.size(), runs_before);
    // An empty list of pictures is text-to-image.
    const std::vector<sd::Tensor<float>> none;
    p.ref_images = &none;
    const SDCondition c = m.embedder.get_learned_condition(2, p);
    EXPECT_FALSE(c.context.empty());
    EXPECT_TRUE(c.extra_tensors2.empty());
}

TEST(LLaDAImageEmbedder, PicturesSigVQCannotReadAreRefusedBeforeAnyRun) {
    Model& m = model();
    // Every row must log the common sentence once and also its own fragment, which tells that the
    // message reports the extents or the size at fault.
    struct Row {
        const char* what;
        int32_t width, height;
        sd::Tensor<float> picture;
        const char* message;
    };
    const char* needs = "the reference picture needs 3 channels and the drawing at least 8 x 8 pixels";
    // Width 7 halves to 3 pixels, one short of a patch of 4, while the height of 64 would do. In
    // the last three rows the drawing size is fine and the picture itself is at fault.
    const std::vector<Row> rows = {
        {"no drawing size", -1, -1, reference_picture(), "extents (3 channels) for -1 x -1"},
        {"half size below one patch", 7, 64, reference_picture(), "for 7 x 64"},
        {"empty picture", 64, 64, sd::Tensor<float>(), "0 extents"},
        {"one channel", 64, 64, sd::Tensor<float>(std::vector<int64_t>{40, 30, 1, 1}), "(1 channels)"},
        {"a plane", 64, 64, sd::Tensor<float>(std::vector<int64_t>{40, 30}), "2 extents"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<sd::Tensor<float>> refs = {r.picture};
        ConditionerParams p;
        p.text       = "a red fox";
        p.width      = r.width;
        p.height     = r.height;
        p.ref_images = &refs;
        LogCapture logs;
        const size_t runs_before = m.manager->prepared.size();
        EXPECT_TRUE(m.embedder.get_learned_condition(2, p).empty());
        EXPECT_EQ(logs.count(needs, SD_LOG_ERROR), 1);
        EXPECT_EQ(logs.count(r.message, SD_LOG_ERROR), 1);
        EXPECT_EQ(m.manager->prepared.size(), runs_before);
    }
    // The smallest drawing SigVQ can read: one patch.
    const std::vector<sd::Tensor<float>> refs = {reference_picture()};
    ConditionerParams p;
    p.text       = "a red fox";
    // 9 and 8 both halve to 4 pixels, exactly one patch, so a single token comes out.
    p.width      = 9;
    p.height     = 8;
    p.ref_images = &refs;
    const SDCondition c = m.embedder.get_learned_condition(2, p);
    ASSERT_EQ(c.extra_tensors2.size(), 1u);
    EXPECT_EQ(c.extra_tensors2[0].shape(), (std::vector<int64_t>{24, 1, 1}));
}

TEST(LLaDAImageEmbedder, ConstructionRefusals) {
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    // Builds an embedder and returns the text of its refusal. If construction succeeds, the result
    // is "accepted", which matches none of the expected messages and so fails the check. Only
    // runtime_error is caught, so any other exception type fails the test too.
    auto message = [&](const String2TensorStorage& cat, const std::string& tokenizer) -> std::string {
        try {
            LLaDAImageEmbedder e(backend.get(), cat, "text_encoders.llm", "queryformer", "text_projection", "sigvq",
                                 manager, TokenizerConfig(tokenizer));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "accepted";
    };
    // An empty path is refused with this exact text, while a path that cannot be opened gets the
    // loading error checked next.
    EXPECT_EQ(message(catalogue(true), ""),
              "LLaDA-Image requires an external LLaDA2 tokenizer.json; pass --tokenizer FILE or set "
              "sd_ctx_params_t::tokenizer");
    EXPECT_NE(message(catalogue(true), "/nonexistent/tokenizer.json").find("failed to load tokenizer"),
              std::string::npos);
    // A query former of another width than the text encoder.
    String2TensorStorage narrow = catalogue(true);
    // The first extent is the width, so the 256 query tokens are 64 wide against the encoder's 32
    // and could not replace its embeddings.
    narrow["queryformer.meta_queries"] = bt::storage_entry("queryformer.meta_queries", GGML_TYPE_F32, {64, 256});
    EXPECT_NE(message(narrow, kTokenizer).find("must be as wide as the text encoder (32)"), std::string::npos);
    // A text encoder with fewer rows than the padding id.
    String2TensorStorage small = catalogue(true);
    const std::string embed    = "text_encoders.llm.model.embed_tokens.weight";
    // The padding ids appended for the query tokens are looked up in this table before the splice.
    // With 1000 rows the id would lie past its end, so construction has to refuse.
    small[embed]               = bt::storage_entry(embed, GGML_TYPE_F32, {32, 1000});
    EXPECT_NE(message(small, kTokenizer).find("padding ID exceeds text encoder vocabulary"), std::string::npos);
}

}  // namespace
