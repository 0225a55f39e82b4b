// The personal-data detector: finds IBANs, RIBs, social security and card
// numbers, identity documents, payroll and health vocabulary and contact data in
// a text, shows them only as masks, and judges whether the text is sensitive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace sorvane::sensitive {

// Whether a text holds personal data, and the motifs that prove it
// ("carte", "iban", "nir", "paie", "piece_identite", "sante"), sorted.
struct Verdict {
  bool Sensible = false;
  std::vector<std::string> Motifs;
};

// The detector: a plain value holding its two thresholds, shared read-only by
// every worker.
struct Detecteur {
  // Distinct payroll or health terms that make a text sensitive by themselves.
  int SeuilPreuve = 0;
  // Distinct payroll or health terms that make it so beside an identifying cluster.
  int SeuilFaisceau = 0;

  // The findings of a text (its first 512 KiB), ordered by position.
  std::vector<model::Trouvaille> Analyser(std::string_view texte) const;
  // The judgement of what Analyser finds in the text.
  Verdict EstSensible(std::string_view texte) const;
  // The judgement of a list of findings.
  Verdict juger(const std::vector<model::Trouvaille>& trouvailles) const;
};

// A detector with the thresholds 3 and 2.
Detecteur Nouveau();

// The proof threshold: 3 when unset, zero or negative, or without a detector.
int seuilPreuve(const Detecteur* d);
// The cluster threshold: 2 when unset, zero or negative, or without a detector.
int seuilFaisceau(const Detecteur* d);

// The size at which a text is cut before detection (512 KiB).
inline constexpr std::size_t kTailleMax = 524288;

}  // namespace sorvane::sensitive
