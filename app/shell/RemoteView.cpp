/*
 * Shows each service status by making a new model from it and comparing that with the model shown
 * last. apply passes the differences to the panel and then stores the new model for the next
 * comparison.
 */
#include "app/shell/RemoteView.hpp"

#include <utility>

namespace tazu {
namespace {

PairingPanel::Texts panelTexts()
{
    return {"TAZU Remote",
            RemoteViewModel::scanText,
            RemoteViewModel::encodesText,
            RemoteViewModel::resetHelp,
            RemoteViewModel::discoversText,
            RemoteViewModel::guideTitle,
            RemoteViewModel::guideCause,
            RemoteViewModel::guideSteps};
}

} // namespace

RemoteView::RemoteView(std::function<void()> onResetPairing)
    : hasReset_(static_cast<bool>(onResetPairing)), panel_(panelTexts(), std::move(onResetPairing))
{
}

void RemoteView::show(const ServiceStatus& status)
{
    apply(RemoteViewModel::make(status, hasReset_));
}

void RemoteView::apply(const RemoteViewModel& model)
{
    const RemoteViewModel* was = shown_ ? &*shown_ : nullptr;
    // On the first call there is no earlier model, so every part counts as changed and the
    // comparison is not run on a null pointer.
    auto changed = [was](auto field) { return was == nullptr || field(*was); };
    if (changed([&](const RemoteViewModel& w) { return w.hotspot != model.hotspot; })) {
        panel_.setHotspotIcon(model.hotspot);
    }
    if (changed([&](const RemoteViewModel& w) { return w.badgeTitle != model.badgeTitle; })) {
        panel_.setBadgeTitle(model.badgeTitle);
    }
    if (changed([&](const RemoteViewModel& w) { return w.url != model.url; })) {
        panel_.setURL(model.url);
    }
    if (changed([&](const RemoteViewModel& w) {
            // One setter takes both values, so a change in either sends both.
            return w.pairingLine != model.pairingLine || w.connected != model.connected;
        })) {
        panel_.setPairingLine(model.pairingLine, model.connected);
    }
    if (changed([&](const RemoteViewModel& w) { return w.bonjourName != model.bonjourName; })) {
        panel_.setDiscoveredName(model.bonjourName);
    }
    if (changed([&](const RemoteViewModel& w) { return w.networkNote != model.networkNote; })) {
        panel_.setNetworkNote(model.networkNote);
    }
    panel_.setGuideVisible(model.showHotspotGuide);
    for (std::size_t row = 0; row < model.rows.size(); ++row) {
        const auto& [name, value] = model.rows[row];
        // Rows are matched by position. A row the panel lacks is added; one it already has came
        // from an earlier apply, so was is not null in the comparisons below.
        if (row == panel_.rowCount()) {
            panel_.addRow(name, value);
            continue;
        }
        if (was->rows[row].first != name) {
            panel_.setRowName(row, name);
        }
        if (was->rows[row].second != value) {
            panel_.setRowValue(row, value);
        }
    }
    // Has to come last, because was points into shown_ and would otherwise read the new values.
    shown_ = model;
}

} // namespace tazu
