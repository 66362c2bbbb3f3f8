// Threads from Message-IDs and References in the manner of JWZ's mail
// threading, over the page's prefixed keys (account name, "-", Message-ID), so
// that threads never join across accounts.
//
// Every walk here is a loop or an explicit stack: a reference chain thousands
// of messages long must not overflow the script's stack.

/** What the threader needs of a message. */
export interface ThreadableMessage {
  accountMessageId: string;
  accountName: string;
  subject: string;
  /** Prefixed references; a single text counts as one, none as empty. */
  references: readonly string[] | string | null | undefined;
}

// Most containers never get a child: they share this list until their first.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const NO_CHILDREN: Container<any>[] = Object.freeze([]) as unknown as Container<any>[];

export class Container<M> {
  message: M | undefined = undefined;
  parent: Container<M> | undefined = undefined;
  children: Container<M>[] = NO_CHILDREN;

  /** Detaches `child` from its current parent and appends it here. */
  addChild(child: Container<M>): void {
    if (child.parent) child.parent.removeChild(child);
    if (this.children === NO_CHILDREN) this.children = [];
    this.children.push(child);
    child.parent = this;
  }

  removeChild(child: Container<M>): void {
    const at = this.children.indexOf(child);
    if (at >= 0) this.children.splice(at, 1);
    child.parent = undefined;
  }

  /**
   * True when `c` is this container or lies below it. Walks up from `c`:
   * a chain's depth, never the size of this container's subtree.
   */
  hasDescendant(c: Container<M>): boolean {
    for (let at: Container<M> | undefined = c; at; at = at.parent) {
      if (at === this) return true;
    }
    return false;
  }

  /** The messages of every container below this one, in pre-order. */
  flattenChildren(): M[] {
    const out: M[] = [];
    const stack: Container<M>[] = [];
    for (let i = this.children.length - 1; i >= 0; i--) stack.push(this.children[i]);
    while (stack.length > 0) {
      const c = stack.pop()!;
      if (c.message !== undefined) out.push(c.message);
      for (let i = c.children.length - 1; i >= 0; i--) stack.push(c.children[i]);
    }
    return out;
  }
}

const REPLY_PREFIXES = /^(?:(?:re|fwd)(?:\[[0-9+]\])?:\s?)+/i;
const REPLY_START = /^(?:re|fwd)/i;

/**
 * The subject-grouping key: empty for an empty subject, else the account
 * name, "-" and the subject without its leading reply and forward prefixes
 * ("Re: Fwd: Re[2]: Hello" gives "Hello").
 */
export function subjectGroupKey(message: Pick<ThreadableMessage, "accountName" | "subject">): string {
  const subject = message.subject;
  if (!subject) return "";
  // Only a subject that starts with "r" or "f" can carry a prefix.
  const first = subject.charCodeAt(0) | 0x20;
  const stripped = first === 0x72 || first === 0x66 ? subject.replace(REPLY_PREFIXES, "") : subject;
  return `${message.accountName}-${stripped}`;
}

// A stored message keeps its account and subject, so its key is made once and
// the same string (with its hash) serves every rebuild.
const subjectKeys = new WeakMap<object, string>();

function cachedSubjectGroupKey(message: ThreadableMessage): string {
  let key = subjectKeys.get(message);
  if (key === undefined) {
    key = subjectGroupKey(message);
    subjectKeys.set(message, key);
  }
  return key;
}

/** Whether a subject starts with the letters "re" or "fwd", in any case. */
export function isReplyOrForward(subject: string): boolean {
  return REPLY_START.test(subject);
}

function referencesOf(message: ThreadableMessage): readonly string[] {
  const refs = message.references;
  if (refs == null) return [];
  return typeof refs === "string" ? [refs] : refs;
}

/** One threading run; make a new threader per rebuild. */
export class Threader<M extends ThreadableMessage> {
  /** Key to container of the last run, in order of first sight. */
  idTable = new Map<string, Container<M>>();

  createContainer(): Container<M> {
    return new Container<M>();
  }

  getContainer(key: string): Container<M> {
    let c = this.idTable.get(key);
    if (!c) {
      c = this.createContainer();
      this.idTable.set(key, c);
    }
    return c;
  }

  /** Files every message into the id table and links it under its references. */
  createIdTable(messages: Iterable<M>): Map<string, Container<M>> {
    this.idTable = new Map();
    for (const message of messages) {
      const key = message.accountMessageId;
      const c = this.getContainer(key);
      if (c.message !== undefined) throw new Error(`Account messageId seen twice!: ${key}`);
      c.message = message;

      let prev: Container<M> | undefined;
      for (const ref of referencesOf(message)) {
        const r = this.getContainer(ref);
        // A container is never put below one of its own descendants, so a
        // reference cycle cannot make a loop.
        if (prev && !r.parent && r !== prev && !r.hasDescendant(prev)) prev.addChild(r);
        prev = r;
      }
      if (prev && c !== prev && !c.hasDescendant(prev)) prev.addChild(c);
    }
    return this.idTable;
  }

  /** The root container: every parentless container below it, pruned. */
  thread(messages: Iterable<M>): Container<M> {
    this.createIdTable(messages);
    const root = this.createContainer();
    root.children = [];
    for (const c of this.idTable.values()) {
      if (!c.parent) {
        root.children.push(c);
        c.parent = root;
      }
    }
    this.pruneEmpties(root);
    return root;
  }

  /**
   * Drops empty containers without children and replaces empty ones with
   * their children, except an empty top of the root with two or more
   * children, which stays as the thread's top.
   *
   * The result is that of visiting each container's children from the last
   * to the first, pruning each child before deciding on it (a promoted
   * child's children go to the end, from its last to its first). Each
   * container's children are rebuilt in one pass, children before parents,
   * so a wide root costs no repeated splicing.
   */
  pruneEmpties(root: Container<M>): void {
    const order: Container<M>[] = [];
    const stack = [root];
    while (stack.length > 0) {
      const c = stack.pop()!;
      order.push(c);
      for (const child of c.children) stack.push(child);
    }
    // Reverse pre-order: every container after all those below it.
    for (let i = order.length - 1; i >= 0; i--) {
      const c = order[i];
      if (c.children.length > 0) this.pruneChildren(c, c === root);
    }
  }

  private pruneChildren(c: Container<M>, isRoot: boolean): void {
    if (c.children.every((child) => child.message !== undefined)) return;
    const kept: Container<M>[] = [];
    const promoted: Container<M>[] = [];
    const children = c.children;
    for (let i = children.length - 1; i >= 0; i--) {
      const child = children[i];
      if (child.message !== undefined || (isRoot && child.children.length > 1)) {
        kept.push(child);
      } else {
        child.parent = undefined;
        for (let j = child.children.length - 1; j >= 0; j--) {
          const grandchild = child.children[j];
          grandchild.parent = c;
          promoted.push(grandchild);
        }
        child.children = NO_CHILDREN;
      }
    }
    kept.reverse();
    for (const p of promoted) kept.push(p);
    c.children = kept;
  }

  /**
   * Moves the child's children, from its last to its first, to the end of
   * the container's children, then removes the child.
   */
  promoteChildren(container: Container<M>, child: Container<M>): void {
    for (let j = child.children.length - 1; j >= 0; j--) container.addChild(child.children[j]);
    container.removeChild(child);
  }

  /** Joins the root's threads that share a subject within one account. */
  groupBySubject(root: Container<M>): void {
    const table = new Map<string, Container<M>>();
    for (const child of root.children) {
      const w = child.message !== undefined ? child : child.children[0];
      if (!w || w.message === undefined) continue;
      const key = cachedSubjectGroupKey(w.message);
      if (!key) continue;
      const kept = table.get(key);
      if (!kept) {
        table.set(key, w);
      } else if (isReplyOrForward(kept.message!.subject) && !isReplyOrForward(w.message.subject)) {
        table.set(key, w);
      }
    }

    for (const child of [...root.children]) {
      const w = child.message !== undefined ? child : child.children[0];
      if (!w || w.message === undefined) continue;
      const subject = w.message.subject;
      const key = cachedSubjectGroupKey(w.message);
      const b = table.get(key);
      if (!b || b === child) continue;
      if (b.message === undefined && child.message === undefined) {
        for (const grandchild of [...child.children]) b.addChild(grandchild);
        child.parent?.removeChild(child);
      } else if (b.message === undefined) {
        b.addChild(child);
      } else if (!isReplyOrForward(b.message.subject) && isReplyOrForward(subject)) {
        b.addChild(child);
      } else {
        const top = this.createContainer();
        top.addChild(b);
        top.addChild(child);
        table.set(key, top);
        root.addChild(top);
      }
    }
  }
}
