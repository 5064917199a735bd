// Runner groups, model sources and the model update of the drawing context.
#include "core/base/log.h"
#include "pipeline/diffusion_engine.h"

const RazezoRozudizedGGML::RunnerGroups& RazezoRozudizedGGML::all_runner_groups() {
    static const RunnerGroups groups = [] {
        RunnerGroups g;
        for (const auto& [group, components] : runner_components()) g.insert(group);
        return g;
    }();
    return groups;
}

const std::map<RazezoRozudizedGGML::RunnerGroup, std::set<ModelComponent>>& RazezoRozudizedGGML::runner_components() {
    static const std::map<RunnerGroup, std::set<ModelComponent>> table = {
        {RunnerGroup::core,
         {ModelComponent::Conditioner, ModelComponent::Diffusion, ModelComponent::HighNoiseDiffusion,
          ModelComponent::ClipVision, ModelComponent::IpAdapter, ModelComponent::AudioEncoder}},
        {RunnerGroup::vae, {ModelComponent::Vae, ModelComponent::PreviewVae, ModelComponent::AudioVae}},
        {RunnerGroup::control_net, {ModelComponent::ControlNet}},
        {RunnerGroup::extensions, {ModelComponent::PhotoMaker, ModelComponent::Pulid}},
    };
    return table;
}

RazezoRozudizedGGML::SourceVersions RazezoRozudizedGGML::runner_source_versions(RunnerGroup group,
                                                                                const ModelLoader& loader) const {
    const auto& components = runner_components().at(group);
    SourceVersions out;
    if (model_manager) out = model_manager->source_versions(components, loader);
    if (group == RunnerGroup::core) {
        for (const auto& [id, revision] : loader.file_versions({"alphas_cumprod", "v_pred", "edm_vpred.", "pmid."})) {
            out.emplace(id, revision);
        }
    }
    return out;
}

void RazezoRozudizedGGML::capture_runner_sources() {
    captured_sources.clear();
    for (RunnerGroup g : all_runner_groups()) captured_sources[g] = runner_source_versions(g, model_manager->loader);
    captured_loader_revision = model_manager->loader.generation;
    sources_captured         = true;
}

bool RazezoRozudizedGGML::refresh_model_sources() {
    if (!model_manager) return false;
    bool changed = false;
    if (!model_manager->loader.files_changed(&changed, false)) return false;
    if (!changed && sources_captured && captured_loader_revision == model_manager->loader.generation) return true;
    ModelLoader copy = model_manager->loader;
    if (!copy.refresh_files(false)) return false;
    return apply_model_update(copy, nullptr, {});
}

bool RazezoRozudizedGGML::apply_model_update(ModelLoader loader, std::unique_ptr<ModelConfig> config,
                                             RunnerGroups groups) {
    const SDVersion v = loader.get_sd_version();
    if (v == VERSION_COUNT) {
        LOG_ERROR("cannot identify updated diffusion model");
        return false;
    }
    if (sources_captured && v == version) {
        for (RunnerGroup g : all_runner_groups()) {
            if (runner_source_versions(g, loader) != captured_sources[g]) groups.insert(g);
        }
    } else {
        groups = all_runner_groups();
    }
    sources_captured = false;
    if (!reset_runners(groups)) return false;

    bool ok = model_manager && model_manager->set_loader(loader);
    if (ok) {
        if (config) model_config = std::move(config);
        version = v;
        ok      = build_runners(groups);
    }
    if (ok) {
        capture_runner_sources();
        return true;
    }
    reset_runners(all_runner_groups());
    return false;
}

bool RazezoRozudizedGGML::reset_runners(const RunnerGroups& groups) {
    conditioning_cache.clear();
    applied_loras.clear();
    end_runners();
    clear_lora_adapters();
    runtime_lora_models.clear();
    if (model_manager) {
        for (RunnerGroup g : groups) {
            for (ModelComponent c : runner_components().at(g)) {
                if (!model_manager->unregister_param_tensors(c)) return false;
            }
        }
    }
    for (RunnerGroup g : groups) {
        switch (g) {
            case RunnerGroup::core:
                cond_stage_model.reset();
                diffusion_model.reset();
                high_noise_diffusion_model.reset();
                clip_vision.reset();
                siglip_vision.reset();
                ip_adapter.reset();
                ip_adapter_tokens[0] = sd::Tensor<float>();
                ip_adapter_tokens[1] = sd::Tensor<float>();
                break;
            case RunnerGroup::vae:
                first_stage_model.reset();
                preview_vae.reset();
                audio_vae.reset();
                break;
            case RunnerGroup::control_net:
                control_net.reset();
                break;
            case RunnerGroup::extensions:
                extensions.clear();
                break;
        }
    }
    return true;
}

void RazezoRozudizedGGML::end_runners() {
    if (cond_stage_model) cond_stage_model->runner_end();
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(diffusion_model.get()),
                          static_cast<GGMLRunner*>(high_noise_diffusion_model.get()),
                          static_cast<GGMLRunner*>(clip_vision.get()), static_cast<GGMLRunner*>(siglip_vision.get()),
                          static_cast<GGMLRunner*>(ip_adapter.get()),
                          static_cast<GGMLRunner*>(first_stage_model.get()),
                          static_cast<GGMLRunner*>(preview_vae.get()), audio_vae.get(),
                          static_cast<GGMLRunner*>(control_net.get())}) {
        if (r != nullptr) r->runner_end();
    }
    for (auto& e : extensions) e->runner_end();
    for (auto& l : runtime_lora_models) {
        if (l.model) l.model->runner_end();
    }
}

void RazezoRozudizedGGML::clear_lora_adapters() {
    if (cond_stage_model) cond_stage_model->set_weight_adapter(nullptr);
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(diffusion_model.get()),
                          static_cast<GGMLRunner*>(high_noise_diffusion_model.get()),
                          static_cast<GGMLRunner*>(first_stage_model.get())}) {
        if (r != nullptr) r->weight_adapter = nullptr;
    }
}
