#include "model/model.h"

namespace sorvane::model {

const std::set<std::string, std::less<>>& NaturesSansTexte() {
  static const std::set<std::string, std::less<>> s{"image", "video", "son", "programme", "vide", "dossier"};
  return s;
}

const std::set<std::string, std::less<>>& ExtensionsSansTexte() {
  static const std::set<std::string, std::less<>> s{
      ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".heic", ".ico", ".cr2", ".nef", ".arw",
      ".raw", ".dng", ".mp4", ".mov", ".avi", ".mkv", ".wmv", ".mpg", ".mpeg", ".m4v", ".webm",
      ".mp3", ".wav", ".flac", ".aac", ".m4a", ".wma", ".exe", ".dll", ".sys", ".msi", ".bin"};
  return s;
}

const std::set<std::string, std::less<>>& ExtensionsBoites() {
  static const std::set<std::string, std::less<>> s{".pst", ".ost"};
  return s;
}

const std::vector<std::string>& LecturesNonAnalysees() {
  static const std::vector<std::string> v{"scan",   "archive", "archive_anormale", "protege", "corrompu",
                                          "format", "ancien",  "trop_gros",        "acces",   "lecture_impossible",
                                          "boite",  "base",    "binaire",          "sans_texte", "non_renseigne"};
  return v;
}

bool NonAnalyse(std::string_view lecture) {
  return !lecture.empty() && !NaturesSansTexte().contains(lecture);
}

}  // namespace sorvane::model
