// The "compte" command: adds, lists and deletes the console's accounts, sets a
// password typed at the terminal or an e-mail address, straight on the index.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commandes.h"

namespace sorvane::cmd {

// "compte ajouter|lister|supprimer|mot-de-passe|adresse [<adresse>] [--index] [--email] [--nom] [--role]".
Fin cmdCompte(Contexte& c, std::span<const std::string> args);

// The index named by the installed configuration, else "sorvane.db".
std::string defautIndex();
// The first text that is not blank, trimmed; empty when there is none.
std::string premierNonVide(std::initializer_list<std::string_view> textes);
// Reads a new password from the standard input (asked twice without echo on a
// console, one line otherwise) and checks it against the rules for the account.
Resultat<std::string> lireMotDePasse(Contexte& c, std::string_view nomCompte, int fd = 0);

}  // namespace sorvane::cmd
