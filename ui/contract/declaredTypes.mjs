// The types the page declares for the back end's answers
// (src/shared/client/types.ts), read with the TypeScript compiler, and a
// check of a JSON value against a type written as the command manifest
// writes it: "number", "string | null", "TrashEntry[]", "void".
import { readFileSync } from "node:fs";
import ts from "typescript";

/**
 * @typedef {object} DeclaredTypes
 * @property {(value: unknown, type: string) => string[]} check
 *   Where the value departs from the type, one line each; none when it conforms.
 */

/** @returns {DeclaredTypes} */
export function readDeclaredTypes(file) {
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
  const named = new Map();
  for (const statement of source.statements)
    if (ts.isInterfaceDeclaration(statement) || ts.isTypeAliasDeclaration(statement))
      named.set(statement.name.text, statement);

  const declaration = (name) => {
    const found = named.get(name);
    if (!found) throw new Error(`${file} declares no type ${name}`);
    return found;
  };

  // The members of an interface with those of the interfaces it extends.
  const interfaceMembers = (node) => {
    const members = [];
    for (const clause of node.heritageClauses ?? [])
      for (const base of clause.types) members.push(...interfaceMembers(declaration(base.expression.getText())));
    members.push(...node.members);
    return members;
  };

  const describe = (value) => (value === undefined ? "nothing" : JSON.stringify(value));

  const checkMembers = (value, members, where) => {
    if (typeof value !== "object" || value === null || Array.isArray(value)) return [`${where}: ${describe(value)} is no record`];
    const found = [];
    const declared = new Set();
    for (const member of members) {
      if (!ts.isPropertySignature(member) || !member.type) throw new Error(`${where}: unsupported member ${member.getText()}`);
      const key = member.name.getText().replace(/^"|"$/g, "");
      declared.add(key);
      if (!Object.hasOwn(value, key)) {
        if (!member.questionToken) found.push(`${where}: lacks ${key}`);
        continue;
      }
      found.push(...checkNode(value[key], member.type, `${where}.${key}`));
    }
    for (const key of Object.keys(value)) if (!declared.has(key)) found.push(`${where}: has ${key}, which is not declared`);
    return found;
  };

  const checkNode = (value, node, where) => {
    switch (node.kind) {
      case ts.SyntaxKind.NumberKeyword:
        return typeof value === "number" ? [] : [`${where}: ${describe(value)} is no number`];
      case ts.SyntaxKind.StringKeyword:
        return typeof value === "string" ? [] : [`${where}: ${describe(value)} is no string`];
      case ts.SyntaxKind.BooleanKeyword:
        return typeof value === "boolean" ? [] : [`${where}: ${describe(value)} is no boolean`];
      // An answer the page does not look at still comes as JSON null.
      case ts.SyntaxKind.VoidKeyword:
        return value === null ? [] : [`${where}: ${describe(value)} is not null (void)`];
      case ts.SyntaxKind.UnknownKeyword:
        return [];
      case ts.SyntaxKind.ParenthesizedType:
        return checkNode(value, node.type, where);
      case ts.SyntaxKind.LiteralType: {
        const literal = node.literal;
        let expected;
        if (literal.kind === ts.SyntaxKind.NullKeyword) expected = null;
        else if (literal.kind === ts.SyntaxKind.TrueKeyword) expected = true;
        else if (literal.kind === ts.SyntaxKind.FalseKeyword) expected = false;
        else if (ts.isStringLiteral(literal)) expected = literal.text;
        else if (ts.isNumericLiteral(literal)) expected = Number(literal.text);
        else throw new Error(`${where}: unsupported literal ${node.getText()}`);
        return value === expected ? [] : [`${where}: ${describe(value)} is not ${node.getText()}`];
      }
      case ts.SyntaxKind.ArrayType:
        if (!Array.isArray(value)) return [`${where}: ${describe(value)} is no array`];
        return value.flatMap((item, i) => checkNode(item, node.elementType, `${where}[${i}]`));
      case ts.SyntaxKind.UnionType: {
        const each = node.types.map((member) => checkNode(value, member, where));
        if (each.some((found) => found.length === 0)) return [];
        return [`${where}: ${describe(value)} is none of ${node.getText()} (${each.flat().join("; ")})`];
      }
      case ts.SyntaxKind.TypeLiteral:
        return checkMembers(value, node.members, where);
      case ts.SyntaxKind.TypeReference: {
        const name = node.typeName.getText();
        if (name === "Record") {
          if (typeof value !== "object" || value === null || Array.isArray(value))
            return [`${where}: ${describe(value)} is no record`];
          return Object.entries(value).flatMap(([key, item]) => checkNode(item, node.typeArguments[1], `${where}.${key}`));
        }
        const found = declaration(name);
        if (ts.isTypeAliasDeclaration(found)) return checkNode(value, found.type, where);
        return checkMembers(value, interfaceMembers(found), where);
      }
      default:
        throw new Error(`${where}: unsupported type ${node.getText()}`);
    }
  };

  const parsed = new Map();
  const parse = (type) => {
    let node = parsed.get(type);
    if (!node) {
      const file = ts.createSourceFile("answer.ts", `type Answer = ${type};`, ts.ScriptTarget.Latest, true);
      const [alias] = file.statements;
      if (file.statements.length !== 1 || !ts.isTypeAliasDeclaration(alias)) throw new Error(`not a type: ${type}`);
      node = alias.type;
      parsed.set(type, node);
    }
    return node;
  };

  return { check: (value, type) => checkNode(value, parse(type), "answer") };
}
