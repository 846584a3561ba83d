#pragma once
// Subcommands of sharectl; each takes the arguments after its name.
namespace sharectl {
int CmdCall(int argc, char** argv);
int CmdDecide(int argc, char** argv);
int CmdStats(int argc, char** argv);
int CmdPublish(int argc, char** argv);
int CmdConf(int argc, char** argv);
}
